#include "app/automation/scripting/ScriptingCaller.h"

#include "platform/codesign/Code.h"

#include <system_error>

namespace halvern {

std::string ScriptingCaller::signedIdentity(const std::string& identifier, const std::optional<std::string>& team) {
    return "signed:" + identifier + "/" + team.value_or("");
}

std::string ScriptingCaller::pathIdentity(const std::filesystem::path& executable) {
    return "path:" + executable.string();
}

std::optional<ScriptingCaller> ScriptingCaller::ofProcess(pid_t pid) {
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
            return ScriptingCaller{signedIdentity(*identifier, information->teamIdentifier), *identifier};
        }
    }
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    // The pid must still name the process the token was read from, or the path could be another's.
    if (error || executable.empty() || !token->isLive()) {
        return std::nullopt;
    }
    return ScriptingCaller{pathIdentity(executable), executable.filename().string()};
}

} // namespace halvern
