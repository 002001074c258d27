#pragma once

#include "platform/launch/DaemonService.h"
#include "platform/launch/ServiceUnits.h"

#include <functional>
#include <memory>
#include <string>

namespace halvern::launch {

// The registration of a launch daemon, named by its property list, with the platform's service manager: what
// the app asks for the traffic bridge helper.
class ServiceRegistration {
public:
    // Called once, on any thread.
    using Completion = std::function<void(UnitsOutcome)>;

    virtual ~ServiceRegistration() = default;

    // Read now, on the caller's thread.
    virtual ServiceStatus status() const = 0;
    virtual void registerService(const LaunchDescription& description, Approval approval, Completion done) const = 0;
    virtual void unregister(Approval approval, Completion done) const = 0;
    // What the approval page's button does: asks the user to approve what is missing.
    virtual void approve(Completion done) const = 0;
    // Whether the registration is the installation's own, installed and upgraded with the app: then there is no
    // revision of the app's to refresh, and the app never unregisters it.
    virtual bool isInstallationsOwn() const { return false; }
    // What an administrator runs to do it by hand, when the registration has such a command.
    virtual std::string administratorCommand() const { return {}; }

    // The registration of this build: systemd's units on an installed system, the launch-daemon folder under
    // the development root otherwise.
    static std::unique_ptr<ServiceRegistration> make(const std::string& propertyListName);
};

// The development layer: the description and its unit pair written into the launch-daemon folder
// (DaemonService). Nothing is asked; the completion runs at once.
class FolderRegistration final : public ServiceRegistration {
public:
    explicit FolderRegistration(std::string propertyListName) : service(std::move(propertyListName)) {}

    ServiceStatus status() const override { return service.status(); }
    void registerService(const LaunchDescription& description, Approval, Completion done) const override;
    void unregister(Approval, Completion done) const override;
    void approve(Completion done) const override { done({}); }

private:
    DaemonService service;
};

// An installed system: the package's units, named after the property list (<name>.service and the .socket that
// hands it its service sockets). Registering sets up the installation's units (ServiceUnits): it enables and
// starts what is missing, once the administrator approves, and leaves alone what runs. The description is the
// package's too, so registering does not write it. enabled means the helper's units are the installation's own,
// enabled and running; requiresApproval is never reported: the approval is asked for when registering. The
// units are never unregistered by the app: that is the package's to do.
class SystemdRegistration final : public ServiceRegistration {
public:
    explicit SystemdRegistration(const std::string& propertyListName, ServiceUnits& units = ServiceUnits::shared());

    ServiceStatus status() const override;
    void registerService(const LaunchDescription& description, Approval approval, Completion done) const override;
    // Leaves the units as they are and says so.
    void unregister(Approval approval, Completion done) const override;
    void approve(Completion done) const override;
    bool isInstallationsOwn() const override { return true; }
    std::string administratorCommand() const override { return units.administratorCommand(); }

private:
    std::string service;
    std::string socket;
    ServiceUnits& units;
};

} // namespace halvern::launch
