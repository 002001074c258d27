#pragma once

#include "platform/codesign/SignatureFacts.h"

#include <array>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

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

// Whom a process runs as, from its /proc status.
struct ProcessCredentials {
    std::array<uid_t, 4> users{};  // real, effective, saved, file-system
    std::array<gid_t, 4> groups{}; // likewise
    std::vector<gid_t> supplementaryGroups;

    // Whether each of its users is `user`.
    bool runsAs(uid_t user) const;
    // Whether its real group or one of its supplementary groups is `group`: what a user's log-in gave it, not
    // a group a setgid program lends.
    bool belongsTo(gid_t group) const;
};

// The text of a /proc/<pid>/status file read as credentials; nothing when its Uid, Gid or Groups line is
// missing or unreadable.
std::optional<ProcessCredentials> credentialsInStatus(std::string_view status);

// Whom one thread of a process runs as: credentials belong to each thread.
struct ThreadCredentials {
    pid_t thread = 0;
    ProcessCredentials credentials;
};

// Whom each thread of the process behind the open /proc/<pid> folder runs as; nothing when the list of its threads
// or a thread's status cannot be read (as of one that ended meanwhile), or it has more than 4096 threads.
std::optional<std::vector<ThreadCredentials>> threadCredentials(int processFolder);

// The check a peer failed, which a refusal names: one for each check of examinePeerProcess, in the order it
// takes them.
enum class PeerRefusal {
    none,                  // it passed them all
    ended,                 // it ended, or its pid is another process's now, while it was checked
    notInspectable,        // this process may not look at it (a root process seen by another user)
    otherUserNamespace,    // it runs in another user namespace than this process
    traced,                // a tracer is attached to it
    traceableByItsUser,    // its user's other programs may attach to it (it is dumpable)
    notSecureExecution,    // of another user, and not started in secure execution
    programDeleted,        // its program file was deleted or replaced since it started, or cannot be read
    programNotRootsFile,   // its program lies where others than root can change it
    startWithoutGroup,     // its start did not give it its program's group
    connectedWithoutGroup, // it made the connection it is judged on without its program's group
    unsignedCode,          // code no signature covers is mapped into it
    notValidlySigned,      // its program is not validly signed
    ranAnotherProgram,     // it ran another program while it was checked
    connectionNotItsOwn,   // it does not hold the connection as one made since its program ran
};

enum class PeerCheckStep;

// The connection a peer is judged on, as the kernel recorded it.
struct PeerSocket {
    ino_t inode = 0;           // the peer's end of it, which the peer must hold
    gid_t connectingGroup = 0; // the peer's effective group when it connected (SO_PEERCRED), in this process's numbers
};

// One look at a peer process instance: whether it can be trusted to run only the program it is signed as, and
// if so, that program's signature and whom it runs as.
struct PeerExamination {
    PeerCheck outcome = PeerCheck::fails;
    // The check it failed; none when the outcome is `satisfies`.
    PeerRefusal refusal = PeerRefusal::ended;
    // Set when the outcome is `satisfies`.
    SignatureFacts code;
    ProcessCredentials credentials;
};

// Examines the live process `pid`. Every number it compares is in this process's own: whom the peer runs as (its
// /proc status, which gives them in the reader's numbers), who owns its /proc files (their status, likewise) and
// the group it connected with (SO_PEERCRED, likewise); its start's groups, which the kernel wrote in the numbers
// of the namespace the peer was started in, are compared only for a peer of this user namespace. It passes when
// - `pidfd` (a pidfd of that process, or -1) still names it: a process that has exited, or whose
//   pid was reused, fails;
// - it runs in this process's user namespace: one of its own, which any user may make, could number its groups
//   as its maker chose and lets its maker attach to it whoever owns its files;
// - no tracer is attached to it, and (Tracing::impossible) none of its user may attach;
// - when it runs as another user than the checking process (any of its users differs), its starter was not
//   trusted as the checking process is: the kernel must have started it in secure execution (so the loader
//   loaded nothing its starter named) and given it the group its program is set-group-ID to (a start under its
//   starter's tracer gets no group), it must have made the connection it is judged on while it held that group
//   (so since it ran the program, and no other process made it), see startedAsInstalled, and its program must be
//   a file only root can have put where it is, as the checking process sees that path (the folder a program
//   finds its plugins in is root's then);
// - every file of code mapped into it is its main executable or a root-protected library (see
//   runsOnlySignedCode);
// - its main executable is validly signed (any anchor: what it must be signed as is the caller's to ask);
// - last, as an exec changes them: it still runs the file judged, still in this process's user namespace (in
//   one of its own, entered since the first look, it could have named that file as its program without an
//   exec), and, when `socket` is given, it holds its end of it (by inode) on a descriptor with close-on-exec
//   set. Such a descriptor cannot have come through an exec, so whatever was written on the socket came from
//   the program the process runs now, not from one it ran before; read after everything else, an exec at any
//   point of the check fails the one or the other.
// The cheap checks come first; the executable is hashed last but for those. Used by the IPC layer to check each
// peer before any message is delivered.
PeerExamination examinePeerProcess(pid_t pid, int pidfd, std::optional<PeerSocket> socket = std::nullopt,
                                   Tracing tracing = Tracing::impossible);

// The steps of examinePeerProcess, in the order it takes them.
enum class PeerCheckStep {
    process,    // the process is live and may be inspected; its user namespace; whom it runs as; not traced
    start,      // how the kernel started it
    executable, // the file it runs
    mappedCode, // the code mapped into it
    signature,  // its executable's signature
};

// For tests: called on the checking thread after each step a check has passed (but the last), before it goes
// on; a test may hold the check there. Null (as it starts) calls nothing.
using PeerCheckPause = void (*)(pid_t peer, PeerCheckStep passed);
void setPeerCheckPause(PeerCheckPause pause);

// Examines the process as above and checks its program against the code requirement in `requirementText`.
// A requirement that does not parse is no match.
PeerCheck checkPeerProcess(pid_t pid, int pidfd, std::string_view requirementText,
                           std::optional<PeerSocket> socket = std::nullopt,
                           Tracing tracing = Tracing::impossible);

// Whether checkPeerProcess(pid, pidfd, requirementText) passes.
bool processSatisfiesRequirement(pid_t pid, int pidfd, std::string_view requirementText);

} // namespace halvern::codesign
