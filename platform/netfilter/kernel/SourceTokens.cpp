#include "platform/netfilter/kernel/SourceTokens.h"

#include "platform/codesign/AuditToken.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

// How far up the process tree the application of a bundle's helper process is looked for.
constexpr int maximumAncestors = 8;

std::vector<std::uint8_t> bytesOf(const codesign::AuditToken& token) {
    const auto bytes = token.bytes();
    return {bytes.begin(), bytes.end()};
}

std::string executableOf(pid_t pid) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return {};
    }
    return {target, static_cast<std::size_t>(length)};
}

std::optional<pid_t> parentOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return std::nullopt;
    }
    char buffer[1024];
    const std::size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    const std::string_view stat(buffer, length);
    // The command name in parentheses may hold anything: the fields after its last ')' are "S ppid ...".
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    int parent = 0;
    char state = 0;
    if (std::sscanf(std::string(stat.substr(close + 1)).c_str(), " %c %d", &state, &parent) != 2 || parent <= 1) {
        return std::nullopt;
    }
    return parent;
}

// The bundle folder (…/X.app) whose Contents hold the executable, when there is one.
std::optional<std::string> enclosingBundle(const std::string& executable) {
    const auto at = executable.rfind(".app/Contents/");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return executable.substr(0, at + 4);
}

} // namespace

SourceTokens sourceTokensOf(pid_t pid) {
    SourceTokens tokens;
    const auto own = codesign::AuditToken::forProcess(pid);
    if (!own) {
        return tokens;
    }
    tokens.process = bytesOf(*own);
    tokens.application = tokens.process;
    const std::string executable = executableOf(pid);
    const auto bundle = enclosingBundle(executable);
    if (!bundle) {
        return tokens;
    }
    const std::string mainFolder = *bundle + "/Contents/MacOS/";
    if (executable.rfind(mainFolder, 0) == 0) {
        return tokens; // the application itself
    }
    std::optional<pid_t> ancestor = parentOf(pid);
    for (int step = 0; step < maximumAncestors && ancestor; ++step, ancestor = parentOf(*ancestor)) {
        if (executableOf(*ancestor).rfind(mainFolder, 0) == 0) {
            if (const auto application = codesign::AuditToken::forProcess(*ancestor)) {
                tokens.application = bytesOf(*application);
            }
            break;
        }
    }
    return tokens;
}

} // namespace halvern::netfilter::kernel
