#pragma once

#include "platform/codesign/AuditToken.h"
#include "platform/codesign/RecordedPrograms.h"
#include "platform/files/FileIdentity.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_set>

struct process_starts_bpf;
struct bpf_link;
struct ring_buffer;

namespace halvern::netfilter::kernel {

class ExecPrograms;

// A thread group's last exec, as the kernel recorded it at the exec.
struct ProcessStart {
    pid_t pid = 0;
    std::uint64_t startTime = 0; // nanoseconds since boot
    files::FileIdentity file;
    files::ChangeTime changed;   // of the file, at the exec
    std::uint32_t loginUid = 0xffffffff;
    std::uint32_t uid = 0;
    std::uint32_t effectiveUid = 0;
    std::uint32_t gid = 0;
    std::uint32_t effectiveGid = 0;
    std::uint32_t session = 0;
    std::optional<std::filesystem::path> path; // as exec'd (a script's: its interpreter's); nothing when too long or
                                               // not told

    // The audit token of the instance, made of what the kernel recorded (a process gone has no /proc to read).
    codesign::AuditToken token() const;
};

// How many starts of expected programs the kernel tells in a window of 2^windowShift nanoseconds: to each user,
// and to each class of users (root, system users, people, others) together. The rest are not told.
struct StartNoticeBudget {
    std::uint32_t perUser = 32;
    std::uint32_t perClass = 256;
    std::uint32_t windowShift = 30; // about a second
};

// The kernel's record of every exec in the host's network namespace (a BPF program at the scheduler's exec
// tracepoint; a forked process has its parent's, with its own start and credentials): what the host needs to
// judge a process, kept in a table the host reads only for a process that sends, so that a process start
// costs the host nothing, in any network namespace; and a notice, within its user's budget, when a program
// the host expects to send starts, so that who it is can be looked up before the first packet (a start over
// budget is looked up when it first sends, as any other). Lookups may come from any thread; notices and
// expectations from the host's.
class ProcessStarts {
public:
    // Nothing (with the reason) when the build has no BPF programs or the kernel refuses them.
    // `execs`: the host's table of the program each process exec'd, which the program writes (without it, a
    // table of its own).
    static std::unique_ptr<ProcessStarts> attach(std::uint64_t networkNamespaceCookie, std::string& error,
                                                 const StartNoticeBudget& budget = {},
                                                 const ExecPrograms* execs = nullptr);
    ~ProcessStarts();
    ProcessStarts(const ProcessStarts&) = delete;
    ProcessStarts& operator=(const ProcessStarts&) = delete;

    // The last exec recorded of the thread group `pid`; nothing when none is kept.
    std::optional<ProcessStart> startOf(pid_t pid) const;

    // What the kernel recorded of the program of the instance `token` names, when it ran `runs`: the source of
    // codesign's recorded programs (see RecordedPrograms.h).
    std::optional<codesign::RecordedProgram> recordedProgram(const codesign::AuditToken& token,
                                                             const files::FileIdentity& runs) const;

    // From now on a start of this program is told (it has sent).
    void expect(const files::FileIdentity& program);

    // Readable when notices of expected programs' starts wait.
    int fd() const;
    // Hands over, without blocking, the start each notice waiting tells, as the kernel recorded it (without its
    // path).
    void receive(const std::function<void(const ProcessStart& started)>& started);

private:
    ProcessStarts() = default;
    static int notice(void* context, void* data, std::size_t size);

    process_starts_bpf* program = nullptr;
    bpf_link* link = nullptr;
    bpf_link* forkLink = nullptr;
    bpf_link* exitLink = nullptr;
    ring_buffer* notices = nullptr;
    int startMap = -1;
    int expectedMap = -1;
    const std::function<void(const ProcessStart&)>* noticeHandler = nullptr; // during receive()
    std::unordered_set<std::uint64_t> expected;                // hashes of programs written; the host's thread's
};

// /proc/<pid>/stat counts a process's start in clock ticks since boot; the kernel records nanoseconds.
std::uint64_t startTicks(std::uint64_t nanoseconds);

} // namespace halvern::netfilter::kernel
