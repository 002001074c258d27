#include "platform/netfilter/kernel/SourceTokens.h"

#include "platform/codesign/AuditToken.h"
#include "platform/codesign/ProgramStart.h"
#include "platform/codesign/detail/Process.h"
#include "platform/files/FileIdentity.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

std::vector<std::uint8_t> bytesOf(const codesign::AuditToken& token) {
    const auto bytes = token.bytes();
    return {bytes.begin(), bytes.end()};
}

SourceTokens tokensFrom(const codesign::AuditToken& token, const codesign::ExecutableFile& executable) {
    SourceTokens tokens;
    tokens.process = bytesOf(token);
    tokens.application = tokens.process;
    tokens.executable = executable;
    return tokens;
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
    return tokensFrom(*token, codesign::ExecutableFile{sender.exeDevice, sender.exeInode});
}

namespace {

// The tokens of the process behind an open /proc/<pid> folder with the file it runs, and its start, read so
// that the token names that file: nothing when the pid names another instance by the time the token is read.
std::optional<std::pair<SourceTokens, std::uint64_t>> tokensAndStartOf(pid_t pid, int folder) {
    struct stat running {};
    const auto ticks = codesign::detail::startTime(folder);
    if (!ticks || ::fstatat(folder, "exe", &running, 0) != 0) {
        return std::nullopt;
    }
    const auto token = codesign::AuditToken::forProcess(pid);
    // Read through the pid again: it holds only if it names the same instance, running the same file.
    if (!token || token->pidVersion() != codesign::detail::pidVersion(*ticks, static_cast<std::uint64_t>(running.st_ino))) {
        return std::nullopt;
    }
    return std::pair{tokensFrom(*token, files::identityOf(running)), *ticks};
}

} // namespace

SourceTokens sourceTokensOf(pid_t pid, const std::optional<files::FileIdentity>& program) {
    const auto folder = codesign::detail::openProcessFolder(pid);
    if (!folder.valid() || (program && program->inode == 0) ||
        (!program && !codesign::sameUserNamespace(folder.get()))) {
        return {};
    }
    const auto read = tokensAndStartOf(pid, folder.get());
    if (!read || (program && read->first.executable != *program)) {
        return {};
    }
    return read->first;
}

std::size_t CachedProcessTokens::InstanceHash::operator()(const Instance& instance) const {
    std::uint64_t hash = static_cast<std::uint64_t>(instance.pid) * 0x9e3779b97f4a7c15ULL;
    for (const std::uint64_t part : {instance.startTicks, instance.exeInode, instance.exeDevice,
                                     static_cast<std::uint64_t>(instance.uid)}) {
        hash = (hash ^ part) * 0x100000001b3ULL;
    }
    return static_cast<std::size_t>(hash ^ (hash >> 29));
}

SourceTokens CachedProcessTokens::tokensOf(const SenderProcess& sender) {
    const Instance instance{sender.pid, sender.uid, startTicks(sender.startTime), sender.exeDevice, sender.exeInode};
    if (auto found = find(instance)) {
        return std::move(*found);
    }
    // The kernel's record of the instance's exec is what a start's notice gives, and costs one lookup where
    // /proc costs several reads; /proc is read when the record is gone or its user is no longer the sender's.
    SourceTokens tokens = recordedTokensOf(sender);
    if (!tokens.process) {
        tokens = sourceTokensOf(sender);
    }
    if (tokens.process) {
        // The instance that acted when its token was read (or recorded); its real user is the one the kernel
        // recorded at the send, unless it changed since (then it is read again next time).
        const auto token = codesign::AuditToken::fromBytes(*tokens.process);
        if (token && token->realUserId() == sender.uid && tokens.executable) {
            remember(instance, *token, *tokens.executable);
        }
        if (starts) {
            starts->expect(*tokens.executable); // its program's next processes are read as they start
        }
    }
    return tokens;
}

std::optional<SourceTokens> CachedProcessTokens::find(const Instance& instance) {
    const auto found = entries.find(instance);
    if (found == entries.end()) {
        return std::nullopt;
    }
    recency.splice(recency.begin(), recency, found->second.used);
    return tokensFrom(found->second.token, found->second.executable);
}

SourceTokens CachedProcessTokens::recordedTokensOf(const SenderProcess& sender) {
    const auto start = starts ? starts->startOf(sender.pid) : std::nullopt;
    // The kernel's record of the exec names the very instance that sent (its start and file) and its user then.
    if (!start || sender.exeInode == 0 || start->startTime != sender.startTime || start->uid != sender.uid ||
        start->file != codesign::ExecutableFile{sender.exeDevice, sender.exeInode}) {
        return {};
    }
    return tokensFrom(start->token(), start->file);
}

SourceTokens CachedProcessTokens::processStarted(const ProcessStart& start) {
    // One that has ended already never sends.
    if (start.pid <= 0 || ::kill(start.pid, 0) != 0) {
        return {};
    }
    const codesign::AuditToken token = start.token();
    const Instance instance{start.pid, start.uid, startTicks(start.startTime), start.file.device, start.file.inode};
    if (!entries.contains(instance)) {
        remember(instance, token, start.file);
    }
    return tokensFrom(token, start.file);
}

void CachedProcessTokens::remember(const Instance& instance, const codesign::AuditToken& token,
                                   const codesign::ExecutableFile& executable) {
    if (entries.contains(instance)) {
        return;
    }
    if (entries.size() >= capacity) {
        entries.erase(recency.back());
        recency.pop_back();
    }
    recency.push_front(instance);
    entries.emplace(instance, Entry{token, executable, recency.begin()});
}

} // namespace halvern::netfilter::kernel
