#pragma once

#include "platform/launch/ServiceUnits.h"
#include "platform/netfilter/SystemExtensionRequest.h"

#include <filesystem>
#include <memory>

namespace halvern {

// Activation on an installed system, where the extension runs as the package's systemd unit named after its
// identifier (<identifier>.service): the request checks the extension's executable in `folder` as
// InstalledSystemExtensions does, then has the installation's units set up. The extension works only with the
// helper it asks for its rules, so every unit of the installation counts: when they are all the installation's,
// enabled and running, the request completes at once. Otherwise set-up runs when polkit allows it without asking;
// when the user has to approve first, the delegate hears requestNeedsUserApproval and the request goes on once a
// set-up the user approved leaves nothing missing (the helper's registration during setup, or the approval
// page). Nothing here asks the user. A failure says what failed and what to do, in the interface language.
class ServiceManagedExtensions : public netfilter::SystemExtensionManager,
                                 public std::enable_shared_from_this<ServiceManagedExtensions> {
public:
    explicit ServiceManagedExtensions(std::filesystem::path folder,
                                      launch::ServiceUnits& units = launch::ServiceUnits::shared())
        : folder(std::move(folder)), units(units) {}

    void submitRequest(std::shared_ptr<netfilter::SystemExtensionRequest> request) override;

private:
    void putIntoService(std::shared_ptr<netfilter::SystemExtensionRequest> request, bool approvalAnnounced);

    const std::filesystem::path folder;
    launch::ServiceUnits& units;
};

} // namespace halvern
