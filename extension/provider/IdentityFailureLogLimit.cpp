/*
 * Rations failure log lines for each time window under one lock, and carries the count of skipped
 * failures into the next line that is logged.
 */
#include "extension/provider/IdentityFailureLogLimit.h"

namespace halvern {

std::optional<std::uint64_t> IdentityFailureLogLimit::admit(const std::string& program, double now) {
    const std::lock_guard guard(lock);
    // A clock that reads earlier than the window's start also starts a new window.
    if (!windowStart || now >= *windowStart + window || now < *windowStart) {
        windowStart = now;
        loggedPrograms.clear();
    }
    if (loggedPrograms.size() >= linesPerWindow || !loggedPrograms.insert(program).second) {
        ++notLogged;
        return std::nullopt;
    }
    const std::uint64_t before = notLogged;
    notLogged = 0;
    return before;
}

} // namespace halvern
