#pragma once

#include "platform/launch/SystemBus.h"

#include <optional>
#include <string>

namespace halvern::launch {

// polkit's answer for an action.
enum class Authorization {
    authorized,
    // Not yet: the user could authenticate for it (asked without interaction, or the dialog was not answered).
    needsAuthentication,
    // Refused: the user dismissed the dialog or authenticated as no one allowed, or the policy forbids it.
    refused,
};

// Asks polkit's authority (org.freedesktop.PolicyKit1) whether the process behind `bus` may perform `action`.
// With `allowUserInteraction` polkit's authentication agent (the desktop's dialog) asks the user first, and the
// call waits for the answer. The subject is the bus connection, so that polkit keeps an authorization it
// grants for this very process. Nothing when polkit cannot be asked; `error` says why.
std::optional<Authorization> checkAuthorization(SystemBus& bus, const std::string& action, bool allowUserInteraction,
                                                std::string& error);

} // namespace halvern::launch
