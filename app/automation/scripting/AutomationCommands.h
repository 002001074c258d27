#pragma once

#include "app/automation/scripting/AutomationCommandError.h"
#include "foundation/Uuid.h"

#include <string_view>

namespace halvern {

class AutomationController;

// The operations scripts and desktop actions drive automation with. Each checks what it needs (a
// coordinator, a started network-control setup, an existing profile) in that order, then hands the
// change to the coordinator or to the controller's editing operations. GUI thread; each runs to its
// end, including the commit and the evaluation it sets off.
struct AutomationCommands {
    // Sets the coordinator's traffic-control switch, which first pauses automation.
    static AutomationCommandResult setTrafficControl(AutomationController& controller, bool on);
    // Selects the profile and confirms that the firewall applied it. After publicationRejected the
    // selection stays; after configurationRejected nothing changed.
    static AutomationCommandResult applyProfile(AutomationController& controller, const Uuid& profileID);
    // The profile named by a UUID text (either case, as given, nothing trimmed), else by the one
    // profile whose name is canonically equal to the text.
    static AutomationCommandResult applyProfile(AutomationController& controller, std::string_view reference);
    // Ends the pause for manual control; configurationRejected when the commit rolled it back.
    static AutomationCommandResult resumeAutomation(AutomationController& controller);
};

} // namespace halvern
