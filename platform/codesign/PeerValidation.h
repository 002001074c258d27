#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>

namespace halvern::codesign {

// What a check of a peer process found.
enum class PeerCheck {
    satisfies,
    fails,
    // The checking process may not look at the peer's code (a root process seen by another user):
    // nothing is known either way.
    notInspectable,
};

// Whether a peer must be out of reach of its own user's debuggers, or only untraced now.
enum class Tracing {
    // No tracer, and none of its user can attach later (root, or it made itself non-dumpable): a peer that
    // is served after the check. (Asked of a peer of another user than the checking process's only: one of
    // its own user could as well attach to the checking process.)
    impossible,
    // No tracer now: a peer judged for one request that it cannot change afterwards.
    absent,
};

// Checks the live process `pid` against the code requirement in `requirementText`. It passes when
// - `pidfd` (a pidfd of that process, or -1) still names it: a process that has exited, or whose
//   pid was reused, fails;
// - no tracer is attached to it, and (Tracing::impossible) none of its user may attach;
// - when `heldSocket` is given, the process holds that socket (by inode) on a descriptor with
//   close-on-exec set: such a descriptor cannot have come through an exec, so whatever was written on
//   the socket came from the program the process runs now, not from one it ran before;
// - every file of code mapped into it is its main executable or a root-protected library (see
//   runsOnlySignedCode);
// - its main executable is validly signed and satisfies the requirement.
// The cheap checks come first; the executable is hashed last. A requirement that does not parse is no
// match. Used by the IPC layer to check each peer before any message is delivered.
PeerCheck checkPeerProcess(pid_t pid, int pidfd, std::string_view requirementText,
                           std::optional<ino_t> heldSocket = std::nullopt, Tracing tracing = Tracing::impossible);

// Whether checkPeerProcess(pid, pidfd, requirementText) passes.
bool processSatisfiesRequirement(pid_t pid, int pidfd, std::string_view requirementText);

} // namespace halvern::codesign
