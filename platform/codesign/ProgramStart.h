#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <sys/types.h>

// What the kernel says of how it started a process's program: the auxiliary vector it wrote at exec, which the
// process cannot change. Only root, or the process's own user while it is dumpable, can read another process's.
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

// Whether the process behind the open /proc/<pid> folder was started in secure-execution mode; nothing when
// its vector cannot be read.
std::optional<bool> startedInSecureExecution(int processFolder);

} // namespace halvern::codesign
