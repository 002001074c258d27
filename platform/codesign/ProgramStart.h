#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// What the kernel says of how it started a process's program: the auxiliary vector it wrote at exec, which the
// process cannot change. Only root, or the process's own user while it is dumpable, can read another process's.
// Its groups are numbered as the user namespace the program was started in numbers them: any user can make a
// namespace that maps one group of its own to any number, so they are another process's numbers only where the
// process runs in that process's user namespace (which it cannot have left for a namespace above its own, nor
// entered from one, without privilege over that namespace).
namespace halvern::codesign {

struct ProgramStart {
    // Secure-execution mode (AT_SECURE): the kernel starts a setgid or file-capability program so, and the
    // dynamic loader then loads nothing its starter's variables name (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT and
    // the like). A set-group-ID program started under a tracer of its user's is in it too, though the kernel
    // gave it no group.
    bool secureExecution = false;
    gid_t group = 0;          // AT_GID: the real group it was started with, its starter's
    gid_t effectiveGroup = 0; // AT_EGID: the effective group it was started with
};

// The start a process's auxiliary vector records (the bytes of /proc/<pid>/auxv: pairs of native words, type
// then value, up to the pair of type 0). Nothing when the bytes are not such a vector or lack AT_SECURE, AT_GID
// or AT_EGID.
std::optional<ProgramStart> programStartInAuxiliaryVector(std::span<const std::byte> vector);

// The start of the process behind the open /proc/<pid> folder; nothing when its vector cannot be read.
std::optional<ProgramStart> programStart(int processFolder);

// The start of this process.
ProgramStart ownProgramStart();

// Whether the file with status `program` is a set-group-ID program: setgid, and executable by its group (without
// that, the bit means mandatory locking instead).
bool isSetGroupIdProgram(const struct stat& program);

// Whether the start gave the process the group its program file (`program`, its status) is set-group-ID to:
// the file is setgid, and the process started with that group as its effective group where its starter's was
// another. The kernel gives it the group only when it honours the bit: not under a tracer of the starter's,
// nor in a user namespace that does not map the group, nor with no_new_privs.
bool startGaveProgramGroup(const ProgramStart& start, const struct stat& program);

// What a check read of a process of another user than the checking process's: how it was started, and the
// connection it is judged on. Every group is in the checking process's numbers but the start's, which are its
// only when the process runs in the checking process's user namespace.
struct StartEvidence {
    // The process's user namespace is the checking process's (see sameUserNamespace).
    bool sameUserNamespace = false;
    // Its auxiliary vector; nothing when it could not be read.
    std::optional<ProgramStart> start;
    // The status of the file it runs, as the checking process sees it.
    struct stat program {};
    // Its effective group when it made the connection it is judged on: the kernel keeps the group of the thread
    // that connected, from that moment (SO_PEERCRED, given in the reader's numbers). Nothing when it is judged on
    // no connection.
    std::optional<gid_t> connectingGroup;
};

// What keeps a start from being the installed program's (see startedAsInstalled), the first that does in this
// order.
enum class StartFault {
    otherUserNamespace,    // not in the checking process's user namespace
    notSecureExecution,    // not in secure execution, or its vector could not be read
    withoutProgramGroup,   // not given its program's group
    connectedWithoutGroup, // its connection made without that group
};

// Whether the process was started as an installation starts its set-group-ID program, so that its starter
// chose nothing it runs, and made the connection it is judged on as that program: in the checking process's
// user namespace, in secure execution, given its program's group (startGaveProgramGroup), and connected while
// it held that group. A connection made by any other process, or by this one before it ran the program, shows
// another group; so does one made in a user namespace that mapped the program's group number to a group of
// the starter's. startFault says which of these fails; nothing when none does.
std::optional<StartFault> startFault(const StartEvidence& evidence);
bool startedAsInstalled(const StartEvidence& evidence);

// Whether the process behind the open /proc/<pid> folder runs in this process's user namespace; false when
// either cannot be read.
bool sameUserNamespace(int processFolder);

// Whether this process runs in the initial user namespace, the one every installation's programs run in. Where
// the kernel hands a process its own namespace through a pidfd (6.11 on) that is told by the namespace's fixed
// number, which no path can fake; before, by its maps of users and groups, which map every number to itself
// there alone (no user without privilege can make a namespace with such maps), as /proc shows them.
bool inInitialUserNamespace();

// Whether the text of a /proc/<pid>/uid_map or gid_map file maps every number to itself, as the initial user
// namespace's maps do: one line "0 0 4294967295".
bool mapsEveryNumberToItself(std::string_view map);

// Whether the process behind the open /proc/<pid> folder was started in secure-execution mode; nothing when
// its vector cannot be read.
std::optional<bool> startedInSecureExecution(int processFolder);

} // namespace halvern::codesign
