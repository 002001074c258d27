#pragma once

#include <string_view>
#include <sys/types.h>

namespace halvern::codesign {

// Whether the live process `pid` satisfies the code requirement in `requirementText`.
// `pidfd` (a pidfd of that process, or -1) pins the check to one process instance: a process that
// has exited, or whose pid was reused, fails. A requirement that does not parse is no match.
// Used by the IPC layer to check each peer before any message is delivered.
bool processSatisfiesRequirement(pid_t pid, int pidfd, std::string_view requirementText);

} // namespace halvern::codesign
