/*
 * Implements the two registration kinds. FolderRegistration forwards to DaemonService and
 * completes at once; SystemdRegistration reads unit states for status and hands set-up to
 * ServiceUnits. make picks the kind at compile time from HALVERN_INSTALLED.
 */
#include "platform/launch/ServiceRegistration.h"

namespace halvern::launch {
namespace {

UnitsOutcome outcomeOf(const files::FileResult& result) {
    // A default UnitsOutcome stands for success; a failed file result becomes a failed outcome
    // carrying its description.
    return result ? UnitsOutcome{} : UnitsOutcome{UnitsOutcome::Kind::failed, result.errorDescription(), {}};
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
    // A unit systemd cannot report, or has not loaded, makes the status notFound at once; any
    // other shortfall in either unit gives notRegistered.
    bool enabled = true;
    for (const auto& unit : {socket, service}) {
        std::string error;
        const auto state = units.state(unit, error);
        if (!state || !state->isLoaded()) {
            return ServiceStatus::notFound;
        }
        enabled = enabled && !shortfallOf(unit, *state, installationUnitFolder());
    }
    return enabled ? ServiceStatus::enabled : ServiceStatus::notRegistered;
}

// The description and the unregistering are left to the package; ServiceUnits enables and starts
// what is missing.
void SystemdRegistration::registerService(const LaunchDescription&, Approval approval, Completion done) const {
    units.setUp(approval, std::move(done));
}

void SystemdRegistration::unregister(Approval, Completion done) const {
    // Always completes with a failure and changes nothing.
    done({UnitsOutcome::Kind::failed, "the installation's units are left as they are", {}});
}

void SystemdRegistration::approve(Completion done) const {
    // Always asks the user, whatever approval another caller would pass.
    units.setUp(Approval::askUser, std::move(done));
}

} // namespace halvern::launch
