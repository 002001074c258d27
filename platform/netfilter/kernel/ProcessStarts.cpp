/*
 * Runs the kernel's process-start programs and reads what they record. attach() opens the BPF
 * skeleton, sets its read-only settings, shares the exec table, loads it, attaches the exec, fork
 * and exit programs and opens the notice ring, in that order. startOf() and recordedProgram() read
 * the start table on demand. expect() writes programs into the kernel's expected set. receive()
 * drains the ring through notice(). Without BPF support every entry point returns nothing.
 */
#include "platform/netfilter/kernel/ProcessStarts.h"

#include "platform/codesign/detail/Process.h"
#include "platform/netfilter/kernel/ExecPrograms.h"
#include "platform/netfilter/kernel/ProcessStartRecord.h"

#if HALVERN_FLOW_SENDERS
#include "ProcessStarts.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#endif

#include <cerrno>
#include <cstring>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {

std::uint64_t startTicks(std::uint64_t nanoseconds) {
    // Ticks per second are read once; a nonpositive answer falls back to 100. At 100 ticks the
    // divisor is 10,000,000, so 2,500,000,000 ns gives 250 ticks.
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    return nanoseconds / (1'000'000'000ULL / static_cast<std::uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100));
}

codesign::AuditToken ProcessStart::token() const {
    // The pid version is made from the recorded start and inode, so a token made here agrees with
    // one whose version was made the same way.
    return codesign::AuditToken::fromFields(loginUid, effectiveUid, effectiveGid, uid, gid,
                                            static_cast<std::uint32_t>(pid), session,
                                            codesign::detail::pidVersion(startTicks(startTime), file.inode));
}

std::optional<codesign::RecordedProgram> ProcessStarts::recordedProgram(const codesign::AuditToken& token,
                                                                        const files::FileIdentity& runs) const {
    // Zero, or a pid too large for pid_t, names no thread group in the table.
    if (token.pid() == 0 || token.pid() > static_cast<std::uint32_t>(INT32_MAX)) {
        return std::nullopt;
    }
    const auto start = startOf(static_cast<pid_t>(token.pid()));
    // The record is of that instance (its start and file make the token's version) and that file.
    if (!start || !start->path || start->file != runs ||
        codesign::detail::pidVersion(startTicks(start->startTime), start->file.inode) != token.pidVersion()) {
        return std::nullopt;
    }
    return codesign::RecordedProgram{*start->path, start->file, start->changed};
}

#if HALVERN_FLOW_SENDERS

namespace {

std::uint64_t deviceFrom(std::uint32_t encoded) {
    // Undoes the kernel's major << 20 | minor encoding: 0x800001 gives major 8, minor 1.
    return ::makedev(encoded >> 20, encoded & 0xfffff);
}

program_file keyOf(const files::FileIdentity& file) {
    program_file key{};
    key.device = static_cast<__u32>(::major(file.device) << 20 | ::minor(file.device));
    key.inode = file.inode;
    return key;
}

// Discards all libbpf log output; failures reach the caller through `error` and errno instead.
int quietLibbpf(enum libbpf_print_level, const char*, va_list) {
    return 0;
}

} // namespace

// The header's defaults must equal the constants the BPF program is built with, because both sides
// size their budgets from them.
static_assert(StartNoticeBudget{}.perUser == START_NOTICES_PER_USER &&
              StartNoticeBudget{}.perClass == START_NOTICES_PER_CLASS &&
              StartNoticeBudget{}.windowShift == START_NOTICE_WINDOW_SHIFT);

std::unique_ptr<ProcessStarts> ProcessStarts::attach(std::uint64_t networkNamespaceCookie, std::string& error,
                                                     const StartNoticeBudget& budget, const ExecPrograms* execs) {
    ::libbpf_set_print(quietLibbpf);
    std::unique_ptr<ProcessStarts> starts(new ProcessStarts);
    starts->program = process_starts_bpf__open();
    if (starts->program == nullptr) {
        error = std::string("cannot open the process-start program: ") + std::strerror(errno);
        return nullptr;
    }
    // Read-only settings can be written only between open and load, because load freezes them.
    starts->program->rodata->hostNetns = networkNamespaceCookie;
    starts->program->rodata->userNotices = budget.perUser;
    starts->program->rodata->classNotices = budget.perClass;
    starts->program->rodata->noticeWindowShift = budget.windowShift;
    starts->program->rodata->hostUserNamespace = hostUserNamespace();
    // The exec table has to be shared before load, so that the program writes the host's table
    // instead of creating its own.
    if (!shareExecPrograms(execs, starts->program->maps.exec_programs)) {
        error = std::string("cannot share the table of execs: ") + std::strerror(errno);
        return nullptr;
    }
    if (process_starts_bpf__load(starts->program) != 0) {
        error = std::string("cannot load the process-start program: ") + std::strerror(errno);
        return nullptr;
    }
    // Each attach runs only when the one before it succeeded. A null exitLink therefore means any
    // of the three failed, and the destructor releases whichever were made.
    starts->link = ::bpf_program__attach(starts->program->progs.exec);
    starts->forkLink = starts->link != nullptr ? ::bpf_program__attach(starts->program->progs.fork) : nullptr;
    starts->exitLink = starts->forkLink != nullptr ? ::bpf_program__attach(starts->program->progs.process_exit) : nullptr;
    if (starts->exitLink == nullptr) {
        error = std::string("cannot attach the process-start programs: ") + std::strerror(errno);
        return nullptr;
    }
    starts->startMap = ::bpf_map__fd(starts->program->maps.process_starts);
    starts->expectedMap = ::bpf_map__fd(starts->program->maps.expected_programs);
    // Notices are delivered to the static notice() with this object as context, so the object must
    // outlive the ring.
    starts->notices = ::ring_buffer__new(::bpf_map__fd(starts->program->maps.start_notices), &ProcessStarts::notice,
                                         starts.get(), nullptr);
    if (starts->notices == nullptr) {
        error = std::string("cannot read the process-start notices: ") + std::strerror(errno);
        return nullptr;
    }
    return starts;
}

ProcessStarts::~ProcessStarts() {
    // The ring is freed first, then the links in reverse attach order, then the skeleton that owns
    // the maps.
    if (notices != nullptr) {
        ::ring_buffer__free(notices);
    }
    for (bpf_link* each : {exitLink, forkLink, link}) {
        if (each != nullptr) {
            ::bpf_link__destroy(each);
        }
    }
    if (program != nullptr) {
        process_starts_bpf__destroy(program);
    }
}

std::optional<ProcessStart> ProcessStarts::startOf(pid_t pid) const {
    const __u32 key = static_cast<__u32>(pid);
    process_start value{};
    // The lookup copies the kernel's record into `value`.
    if (pid <= 0 || ::bpf_map_lookup_elem(startMap, &key, &value) != 0) {
        return std::nullopt;
    }
    ProcessStart start;
    start.pid = pid;
    start.startTime = value.startTime;
    start.file = {deviceFrom(value.file.device), value.file.inode};
    start.changed = {value.changedSeconds, value.changedNanoseconds};
    start.loginUid = value.loginUid;
    start.uid = value.uid;
    start.effectiveUid = value.euid;
    start.gid = value.gid;
    start.effectiveGid = value.egid;
    start.session = value.session;
    // A length of 0 means the path was cut short or absent; the upper bound also keeps the copy
    // inside the buffer.
    if (value.pathLength > 0 && value.pathLength < sizeof value.path) {
        start.path = std::filesystem::path(std::string(value.path, value.pathLength));
    }
    return start;
}

void ProcessStarts::expect(const files::FileIdentity& program) {
    // Hashes of the inode and device stand in for whole identities in the local set; equal hashes
    // are taken as the same program.
    const std::uint64_t hash = program.inode * 0x9e3779b97f4a7c15ULL ^ program.device;
    if (expected.contains(hash)) {
        return;
    }
    // The kernel's table forgets the programs longest unused; so, wholesale, does this one.
    if (expected.size() >= EXPECTED_PROGRAM_CAPACITY) {
        // Clearing at 4096 entries means programs that the kernel's LRU may have dropped get
        // written again later.
        expected.clear();
    }
    const program_file key = keyOf(program);
    const __u8 one = 1;
    if (::bpf_map_update_elem(expectedMap, &key, &one, BPF_ANY) == 0) {
        // The hash is kept only after a successful kernel write, so a failed write is tried again
        // on the next call.
        expected.insert(hash);
    }
}

int ProcessStarts::fd() const {
    return ::ring_buffer__epoll_fd(notices);
}

int ProcessStarts::notice(void* context, void* data, std::size_t size) {
    const auto* self = static_cast<ProcessStarts*>(context);
    start_notice notice{};
    // With no receive() in progress, or a record shorter than a notice, the record is consumed and
    // dropped; returning 0 lets consumption go on.
    if (self->noticeHandler == nullptr || size < sizeof notice) {
        return 0;
    }
    std::memcpy(&notice, data, sizeof notice);
    ProcessStart start;
    start.pid = static_cast<pid_t>(notice.tgid);
    start.startTime = notice.startTime;
    start.file = {deviceFrom(notice.file.device), notice.file.inode};
    start.changed = {notice.changedSeconds, notice.changedNanoseconds};
    start.loginUid = notice.loginUid;
    start.uid = notice.uid;
    start.effectiveUid = notice.euid;
    start.gid = notice.gid;
    start.effectiveGid = notice.egid;
    start.session = notice.session;
    (*self->noticeHandler)(start);
    return 0;
}

void ProcessStarts::receive(const std::function<void(const ProcessStart&)>& started) {
    // ring_buffer__consume calls notice() on this thread before it returns, so the pointer to a
    // caller's function is valid throughout and is cleared afterwards.
    noticeHandler = &started;
    ::ring_buffer__consume(notices);
    noticeHandler = nullptr;
}

#else

// Builds without the BPF programs always fail to attach, so no instance can exist there.
std::unique_ptr<ProcessStarts> ProcessStarts::attach(std::uint64_t, std::string& error, const StartNoticeBudget&,
                                                     const ExecPrograms*) {
    error = "built without the BPF programs (clang, bpftool and libbpf-dev were missing)";
    return nullptr;
}

ProcessStarts::~ProcessStarts() = default;

std::optional<ProcessStart> ProcessStarts::startOf(pid_t) const {
    return std::nullopt;
}

void ProcessStarts::expect(const files::FileIdentity&) {}

int ProcessStarts::fd() const {
    return -1;
}

int ProcessStarts::notice(void*, void*, std::size_t) {
    return 0;
}

void ProcessStarts::receive(const std::function<void(const ProcessStart&)>&) {}

#endif

} // namespace halvern::netfilter::kernel
