#pragma once

#include <optional>
#include <string>

namespace halvern {

// Why a command from outside the application's windows (a script, a desktop action) did not happen.
enum class AutomationCommandError {
    unavailable,
    setupRequired,
    profileMissing,
    publicationRejected,
    configurationRejected,
};

// What the user should do, in the interface language.
std::string description(AutomationCommandError error);

// A command's outcome: nothing when it completed, else its error.
using AutomationCommandResult = std::optional<AutomationCommandError>;

} // namespace halvern
