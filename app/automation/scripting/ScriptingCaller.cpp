#include "app/automation/scripting/ScriptingCaller.h"

#include "platform/codesign/Code.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace halvern {

std::string ScriptingCaller::signedIdentity(const std::string& identifier, const std::optional<std::string>& team) {
    return "signed:" + identifier + "/" + team.value_or("");
}

std::string ScriptingCaller::pathIdentity(const std::filesystem::path& executable) {
    return "path:" + executable.string();
}

namespace {

// The parent of the live process `pid`, from /proc/<pid>/stat (the field after the parenthesised name).
std::optional<pid_t> parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    auto end = line.rfind(')');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(line.substr(end + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent) || parent <= 0) {
        return std::nullopt;
    }
    return pid_t(parent);
}

std::optional<ScriptingCaller> codeOf(pid_t pid) {
    auto token = codesign::AuditToken::forProcess(pid);
    if (!token) {
        return std::nullopt;
    }
    auto code = codesign::Code::guestWithAuditToken(*token);
    if (!code) {
        return std::nullopt;
    }
    auto information = code->signingInformation();
    if (information) {
        if (auto identifier = information->verifiedIdentifier()) {
            return ScriptingCaller{ScriptingCaller::signedIdentity(*identifier, information->teamIdentifier), *identifier};
        }
    }
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    // The pid must still name the process the token was read from, or the path could be another's.
    if (error || executable.empty() || !token->isLive()) {
        return std::nullopt;
    }
    return ScriptingCaller{ScriptingCaller::pathIdentity(executable), executable.filename().string()};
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
    auto token = codesign::AuditToken::forProcess(pid);
    auto parent = parentOf(pid);
    // A tool whose program has gone has been handed to the system's reaper: it speaks for no one. The
    // tool must still be the process asked about, or the parent read could be another's.
    if (!parent || *parent == 1 || !token || !token->isLive()) {
        return std::nullopt;
    }
    auto program = codeOf(*parent);
    if (!program || program->identity == commandLineToolIdentity() || parentOf(pid) != parent) {
        return std::nullopt;
    }
    return program;
}

} // namespace halvern
