#include "platform/launch/ServiceRegistration.h"

namespace halvern::launch {
namespace {

UnitsOutcome outcomeOf(const files::FileResult& result) {
    return result ? UnitsOutcome{} : UnitsOutcome{UnitsOutcome::Kind::failed, result.errorDescription()};
}

} // namespace

std::unique_ptr<ServiceRegistration> ServiceRegistration::make(const std::string& propertyListName) {
#if HALVERN_INSTALLED
    return std::make_unique<SystemdRegistration>(propertyListName);
#else
    return std::make_unique<FolderRegistration>(propertyListName);
#endif
}

void FolderRegistration::registerService(const LaunchDescription& description, Approval, Completion done) const {
    done(outcomeOf(service.registerService(description)));
}

void FolderRegistration::unregister(Approval, Completion done) const {
    done(outcomeOf(service.unregister()));
}

SystemdRegistration::SystemdRegistration(const std::string& propertyListName, ServiceUnits& units)
    : service(unitNameOf(propertyListName) + ".service"), socket(unitNameOf(propertyListName) + ".socket"),
      units(units) {}

ServiceStatus SystemdRegistration::status() const {
    std::string error;
    const auto state = units.state(service, error);
    if (!state || !state->isLoaded()) {
        return ServiceStatus::notFound;
    }
    return state->isEnabled() && state->isRunning() ? ServiceStatus::enabled : ServiceStatus::notRegistered;
}

void SystemdRegistration::registerService(const LaunchDescription&, Approval approval, Completion done) const {
    // Starting the service starts its socket unit first (Requires=, After=).
    units.enableAndStart({socket, service}, service, approval, std::move(done));
}

void SystemdRegistration::unregister(Approval approval, Completion done) const {
    // The socket goes too: a client's connection would start the service again.
    units.stopAndDisable({socket, service}, {service, socket}, approval, std::move(done));
}

void SystemdRegistration::approve(Completion done) const {
    units.requestApproval(Approval::askUser, std::move(done));
}

} // namespace halvern::launch
