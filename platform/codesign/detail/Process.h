#pragma once

#include "platform/codesign/AuditToken.h"
#include "platform/codesign/ExecutableFile.h"
#include "platform/codesign/Status.h"
#include "platform/codesign/detail/FileDescriptor.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace halvern::codesign::detail {

// /proc/<pid> held open: files read through it belong to that one process, even if the pid is
// reused meanwhile (reads of a process that has gone fail).
FileDescriptor openProcessFolder(pid_t pid);

// A small text file of an open /proc/<pid> folder (its first 64 KiB); nothing when it cannot be read.
std::optional<std::string> readProcessFile(int processFolder, const char* name);

// When the process behind an open /proc/<pid> folder started, in clock ticks after boot (its stat's field 22):
// with the pid, it names one process instance (an exec keeps both).
std::optional<std::uint64_t> startTime(int processFolder);

// The pid version of the process behind an open /proc/<pid> folder: the low 32 bits of
// starttime XOR inode XOR (inode >> 32), with the inode of the file the process runs (0 when it
// cannot be read, as for kernel threads).
std::optional<std::uint32_t> pidVersion(int processFolder);
std::uint32_t pidVersion(std::uint64_t startTime, std::uint64_t inode);

// The executable a process runs, opened through its /proc folder.
struct RunningExecutable {
    FileDescriptor file;
    // What its exe link reads: the path the process's own mount namespace gives the file, which the process
    // chooses. Names nothing here by itself.
    std::filesystem::path path;
    // The path that names the file in this process's own view of the files (see LocalPath.h); nothing when none
    // does.
    std::optional<std::filesystem::path> localPath;
    bool deleted = false; // unlinked or replaced on disk since the process started it
    bool loader = false;  // a dynamic loader, running a program its arguments named (see DynamicLoaders.h)
};

Outcome<RunningExecutable> openRunningExecutable(int processFolder);

// The process folder and executable of the instance the token names: noSuchGuest when the live
// process with that pid is another instance or none, or (when `runs` is given) runs another file than that
// one; programUnknown when it runs a dynamic loader, which leaves the program it runs untold.
struct TokenProcess {
    FileDescriptor folder;
    RunningExecutable executable;
};

Outcome<TokenProcess> openTokenProcess(const AuditToken& token, const std::optional<ExecutableFile>& runs = {});

// The program of a process that has exited, as the kernel recorded it (see RecordedPrograms.h), opened here by
// the path it was exec'd by: noSuchGuest when nothing was recorded of the instance the token names, or the path
// here no longer leads to that very file unchanged; programUnknown for a dynamic loader. It has no folder.
Outcome<TokenProcess> openRecordedProgram(const AuditToken& token, const ExecutableFile& runs);

} // namespace halvern::codesign::detail
