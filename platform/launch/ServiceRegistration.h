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
    // Asks for the administrator's approval alone: what lets work waiting for one go on (ServiceUnits).
    virtual void approve(Completion done) const = 0;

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
// hands it its service sockets), enabled and started through systemd once the administrator approves. The
// description is the package's too, so registering does not write it. enabled means enabled and running;
// requiresApproval is never reported: the approval is asked for when registering.
class SystemdRegistration final : public ServiceRegistration {
public:
    explicit SystemdRegistration(const std::string& propertyListName, ServiceUnits& units = ServiceUnits::shared());

    ServiceStatus status() const override;
    void registerService(const LaunchDescription& description, Approval approval, Completion done) const override;
    void unregister(Approval approval, Completion done) const override;
    void approve(Completion done) const override;

private:
    std::string service;
    std::string socket;
    ServiceUnits& units;
};

} // namespace halvern::launch
