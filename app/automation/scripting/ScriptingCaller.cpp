#include "app/automation/scripting/ScriptingCaller.h"

#include "app/automation/scripting/CommandInterpreters.h"
#include "app/automation/scripting/RequesterPin.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/PeerValidation.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/FileVersion.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace halvern {

std::string ScriptingCaller::signedIdentity(const std::string& identifier, const std::optional<std::string>& team) {
    return "signed:" + identifier + "/" + team.value_or("");
}

std::string ScriptingCaller::pathIdentity(const std::filesystem::path& executable) {
    return "path:" + executable.string();
}

std::optional<ProgramFile> ProgramFile::of(int file) {
    const auto version = files::versionOf(file);
    if (!version) {
        return std::nullopt;
    }
    return ProgramFile{static_cast<std::int64_t>(version->file.device), static_cast<std::int64_t>(version->file.inode),
                       version->changed.seconds * 1'000'000'000 + version->changed.nanoseconds, version->volume};
}

namespace {

std::filesystem::path processFile(pid_t pid, const std::string& name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// The parent and the session of the live process `pid`, from /proc/<pid>/stat (the fields after the
// parenthesised name: state, parent, process group, session).
struct Lineage {
    pid_t parent = 0;
    pid_t session = 0;
};

std::optional<Lineage> lineageOf(pid_t pid) {
    std::ifstream stat(processFile(pid, "stat"));
    std::string line;
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    const auto end = line.rfind(')');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(line.substr(end + 1));
    std::string state;
    long parent = 0;
    long group = 0;
    long session = 0;
    if (!(rest >> state >> parent >> group >> session) || parent <= 0) {
        return std::nullopt;
    }
    return Lineage{pid_t(parent), pid_t(session)};
}

// The facts of the file the process `pid` runs, which is the file `held` (the one its code was read from);
// nothing once it runs another.
std::optional<ProgramFile> programFileOf(pid_t pid, const struct stat& held) {
    const int file = ::open(processFile(pid, "exe").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    struct stat status {};
    auto facts = ::fstat(file, &status) == 0 ? ProgramFile::of(file) : std::nullopt;
    ::close(file);
    // Two live files never share a device, inode and change time: this is the file held.
    if (status.st_dev != held.st_dev || status.st_ino != held.st_ino ||
        status.st_ctim.tv_sec != held.st_ctim.tv_sec || status.st_ctim.tv_nsec != held.st_ctim.tv_nsec) {
        return std::nullopt;
    }
    return facts;
}

// The caller by the file its process runs, as this process sees the files: the path the process's own mount
// namespace shows may cover another program. Nobody for a process that runs a dynamic loader (its program
// cannot be told), unsigned code that no path here names, or a process of another user namespace than this
// one.
std::optional<ScriptingCaller> codeOf(pid_t pid) {
    auto token = codesign::AuditToken::forProcess(pid);
    if (!token) {
        return std::nullopt;
    }
    // Held: the path and the signature are read from the one file the process ran when the token was taken.
    auto code = codesign::Code::heldGuestWithAuditToken(*token);
    const auto information = code ? code->signingInformation() : codesign::Outcome<codesign::SigningInformation>{};
    // In a user namespace of its own any program can have the kernel name the file of another as its own:
    // there the file says nothing of who runs. Asked after the file was held, so a swap made before is seen.
    if (!information || !code->runsInThisUserNamespace()) {
        return std::nullopt;
    }
    const auto& executable = information->mainExecutable;
    const bool interpreter = executable && isCommandInterpreter(*executable);
    if (auto identifier = information->verifiedIdentifier()) {
        return ScriptingCaller{ScriptingCaller::signedIdentity(*identifier, information->teamIdentifier),
                               *identifier, executable.value_or(std::filesystem::path()), interpreter};
    }
    const auto status = code->executableStatus();
    const auto file = status ? programFileOf(pid, *status) : std::nullopt;
    if (!executable || !file) {
        return std::nullopt;
    }
    return ScriptingCaller{ScriptingCaller::pathIdentity(*executable), executable->filename().string(), *executable,
                           interpreter, *file};
}

// The pid the pidfd at descriptor `number` of the process `pid` names; nothing for another kind of
// descriptor, or a pidfd of a process that has been reaped.
std::optional<pid_t> pidfdTarget(pid_t pid, int number) {
    std::error_code error;
    const auto link = std::filesystem::read_symlink(processFile(pid, "fd/" + std::to_string(number)), error);
    if (error || link != "anon_inode:[pidfd]") {
        return std::nullopt;
    }
    std::ifstream info(processFile(pid, "fdinfo/" + std::to_string(number)));
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            const long target = std::atol(line.c_str() + 4);
            return target > 0 ? std::optional<pid_t>(pid_t(target)) : std::nullopt;
        }
    }
    return std::nullopt;
}

bool sameFile(const std::filesystem::path& first, const std::filesystem::path& second) {
    struct stat a {};
    struct stat b {};
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::string commandLineToolRequirement() {
    return "identifier \"" HALVERN_APPLICATION_IDENTIFIER ".ctl\" and anchor apple generic and "
           "certificate leaf[subject.OU] = \"" HALVERN_TEAM_IDENTIFIER "\"";
}

// The program the halvern-ctl process `tool` speaks for: the parent it has held since it started (see
// ScriptingCaller::ofProcess).
std::optional<ScriptingCaller> requesterOf(pid_t tool) {
    // Only its own code can have chosen what it holds; a tool of the same user is judged as it is now.
    if (codesign::checkPeerProcess(tool, -1, commandLineToolRequirement(), std::nullopt,
                                   codesign::Tracing::absent) != codesign::PeerCheck::satisfies) {
        return std::nullopt;
    }
    const auto parent = pidfdTarget(tool, scripting::requesterProcessDescriptor);
    const auto lineage = lineageOf(tool);
    if (!parent || !lineage || lineage->parent != *parent) {
        return std::nullopt; // handed to a reaper, or it holds no parent
    }
    const auto parentLineage = lineageOf(*parent);
    if (!parentLineage || parentLineage->session != lineage->session ||
        !sameFile(processFile(tool, "fd/" + std::to_string(scripting::requesterProgramDescriptor)),
                  processFile(*parent, "exe"))) {
        return std::nullopt; // adopted from another session, or the parent runs another program now
    }
    auto program = codeOf(*parent);
    const auto after = lineageOf(tool);
    if (!program || program->identity == ScriptingCaller::commandLineToolIdentity() || !after ||
        after->parent != *parent) {
        return std::nullopt;
    }
    return program;
}

} // namespace

std::string ScriptingCaller::commandLineToolIdentity() {
    return signedIdentity(HALVERN_APPLICATION_IDENTIFIER ".ctl", std::string(HALVERN_TEAM_IDENTIFIER));
}

std::optional<ScriptingCaller> ScriptingCaller::ofProcess(pid_t pid) {
    auto caller = codeOf(pid);
    if (!caller || caller->identity != commandLineToolIdentity()) {
        return caller;
    }
    return requesterOf(pid);
}

} // namespace halvern
