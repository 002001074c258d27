#pragma once

#include "platform/codesign/AuditToken.h"
#include "platform/codesign/ExecutableFile.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace halvern::codesign {

// What the kernel recorded of the program a process exec'd: the path it was exec'd by (in the process's own
// view of the files), the file it ran then and when that file's status had last changed.
struct RecordedProgram {
    std::filesystem::path path;
    ExecutableFile file;
    files::ChangeTime changed;
};

// Where the code of a process that has exited is found: a host that records every exec (the kernel host's BPF
// programs) answers, for a token and the file the process was seen to run, what it recorded of that instance's
// program; nothing when it recorded none, or another instance or file. Called from any thread.
using RecordedProgramSource =
    std::function<std::optional<RecordedProgram>(const AuditToken& token, const ExecutableFile& runs)>;

// Makes `source` the one consulted (see Code::heldGuestWithAuditToken) while the returned handle lives.
std::shared_ptr<void> installRecordedProgramSource(RecordedProgramSource source);

// What the source installed now answers; nothing without one.
std::optional<RecordedProgram> recordedProgram(const AuditToken& token, const ExecutableFile& runs);

} // namespace halvern::codesign
