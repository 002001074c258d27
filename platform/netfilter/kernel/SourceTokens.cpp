#include "platform/netfilter/kernel/SourceTokens.h"

#include "platform/codesign/AuditToken.h"
#include "platform/codesign/detail/Process.h"

#include <sys/stat.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

std::vector<std::uint8_t> bytesOf(const codesign::AuditToken& token) {
    const auto bytes = token.bytes();
    return {bytes.begin(), bytes.end()};
}

SourceTokens tokensFrom(const codesign::AuditToken& token) {
    SourceTokens tokens;
    tokens.process = bytesOf(token);
    tokens.application = tokens.process;
    return tokens;
}

// /proc/<pid>/stat counts a process's start in clock ticks since boot; the kernel records nanoseconds.
std::uint64_t startTicks(std::uint64_t nanoseconds) {
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    return nanoseconds / (1'000'000'000ULL / static_cast<std::uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100));
}

} // namespace

SourceTokens sourceTokensOf(const SenderProcess& sender) {
    if (sender.pid <= 0 || sender.exeInode == 0) {
        return {};
    }
    const auto token = codesign::AuditToken::forProcess(sender.pid);
    // The token's version is made of the live process's start and executable: it matches only while the pid
    // still names the process that acted, running the same file.
    if (!token || token->pidVersion() != codesign::detail::pidVersion(startTicks(sender.startTime), sender.exeInode)) {
        return {};
    }
    return tokensFrom(*token);
}

SourceTokens sourceTokensOf(pid_t pid) {
    const auto token = codesign::AuditToken::forProcess(pid);
    return token ? tokensFrom(*token) : SourceTokens{};
}

} // namespace halvern::netfilter::kernel
