/*
 * Carries out scripted commands against the automation controller. Each command checks the
 * coordinator and its setup, then changes the switch or selects a profile through the controller,
 * returning no error on success. A profile reference by name is resolved to an identifier and then
 * goes through the identifier path.
 */
#include "app/automation/scripting/AutomationCommands.h"

#include "app/automation/controller/AutomationController.h"
#include "foundation/Text.h"

namespace halvern {

AutomationCommandResult AutomationCommands::setTrafficControl(AutomationController& controller, bool on) {
    auto* coordinator = controller.firewall();
    if (!coordinator) {
        return AutomationCommandError::unavailable;
    }
    if (!coordinator->isNetworkControlSetupStarted()) {
        return AutomationCommandError::setupRequired;
    }
    coordinator->setTrafficControl(on);
    return std::nullopt;
}

AutomationCommandResult AutomationCommands::applyProfile(AutomationController& controller, const Uuid& profileID) {
    // The profile check comes first, so an unknown profile reports profileMissing even when setup
    // is not done.
    if (!controller.configuration().profile(profileID)) {
        return AutomationCommandError::profileMissing;
    }
    auto* coordinator = controller.firewall();
    if (!coordinator || !coordinator->isNetworkControlSetupStarted()) {
        return AutomationCommandError::setupRequired;
    }
    if (!controller.selectProfile(profileID)) {
        return AutomationCommandError::configurationRejected;
    }
    // The commit's evaluation records the decision only when the coordinator took it.
    const auto& applied = controller.lastApplied();
    // Success needs the applied decision to enable exactly this profile; a decision for another
    // profile or with control not enabled counts as not published.
    if (!applied || applied->profileID != profileID || applied->control != AutomationControl::enable) {
        return AutomationCommandError::publicationRejected;
    }
    return std::nullopt;
}

AutomationCommandResult AutomationCommands::applyProfile(AutomationController& controller, std::string_view reference) {
    if (auto identifier = Uuid::parse(reference)) {
        return applyProfile(controller, *identifier);
    }
    const AutomationProfile* match = nullptr;
    for (const auto& profile : controller.configuration().profiles) {
        if (text::canonicallyEqual(profile.name, reference)) {
            // A second profile with an equal name makes the reference ambiguous, and that is
            // reported as a missing profile.
            if (match) {
                return AutomationCommandError::profileMissing;
            }
            match = &profile;
        }
    }
    if (!match) {
        return AutomationCommandError::profileMissing;
    }
    // Passes its own copy of the identifier rather than a reference into the controller's profile
    // list.
    return applyProfile(controller, Uuid(match->id));
}

AutomationCommandResult AutomationCommands::resumeAutomation(AutomationController& controller) {
    auto* coordinator = controller.firewall();
    if (!coordinator || !coordinator->isNetworkControlSetupStarted()) {
        return AutomationCommandError::setupRequired;
    }
    if (!controller.resume()) {
        return AutomationCommandError::configurationRejected;
    }
    return std::nullopt;
}

} // namespace halvern
