/*
 * Maps each command error to the localized sentence telling the user what to do, through the
 * phrase lookup in the current interface language.
 */
#include "app/automation/scripting/AutomationCommandError.h"

#include "app/localization/L10n.h"

namespace halvern {

std::string description(AutomationCommandError error) {
    switch (error) {
    case AutomationCommandError::unavailable:
        return L10n::text("Open Halvern before running this action.");
    case AutomationCommandError::setupRequired:
        return L10n::text("Finish network permission setup in Halvern first.");
    case AutomationCommandError::profileMissing:
        return L10n::text("Choose an existing profile by its unique name or ID.");
    case AutomationCommandError::publicationRejected:
        return L10n::text("Halvern could not accept this profile. Open Halvern to review the error.");
    case AutomationCommandError::configurationRejected:
        return L10n::text("Halvern could not save this change. Open Halvern to review the settings error.");
    }
    // Reached only for a value outside the listed errors, which gets an empty sentence.
    return {};
}

} // namespace halvern
