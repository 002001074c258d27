#include "platform/netfilter/kernel/FlowSenders.h"

#include "platform/netfilter/kernel/FlowSenderRecord.h"
#include "platform/netfilter/kernel/KernelRules.h"

#if HALVERN_FLOW_SENDERS
#include "FlowSenders.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace halvern::netfilter::kernel {

std::optional<std::uint64_t> networkNamespaceCookie() {
#ifndef SO_NETNS_COOKIE
    constexpr int SO_NETNS_COOKIE = 71;
#endif
    // Any socket tells its namespace's cookie; a local one, because the service's unit allows no IP socket.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0 && cookie != 0;
    ::close(fd);
    return known ? std::optional(cookie) : std::nullopt;
}

#if HALVERN_FLOW_SENDERS

namespace {

// The cgroup v2 hierarchy: at /sys/fs/cgroup/unified on a hybrid system, else at /sys/fs/cgroup.
int openCgroupRoot() {
    for (const char* path : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (::faccessat(fd, "cgroup.procs", F_OK, 0) == 0) {
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

int quietLibbpf(enum libbpf_print_level, const char*, va_list) {
    return 0;
}

SenderProcess processOf(const flow_sender_process& recorded) {
    SenderProcess process;
    process.pid = static_cast<pid_t>(recorded.key.tgid);
    process.tid = static_cast<pid_t>(recorded.tid);
    process.uid = recorded.uid;
    process.startTime = recorded.key.startTime;
    // The kernel's device number is major << 20 | minor.
    process.exeDevice = ::makedev(recorded.key.exeDevice >> 20, recorded.key.exeDevice & 0xfffff);
    process.exeInode = recorded.key.exeInode;
    return process;
}

SocketSenders sendersFrom(const flow_sender_record& record) {
    SocketSenders senders;
    senders.sender = processOf(record.sender);
    senders.connected = record.how == sender_connected;
    senders.hooked = record.how != sender_sent;
    senders.sends = record.sends;
    senders.shared = record.others != 0;
    return senders;
}

process_key keyOf(const SenderProcess& process) {
    process_key key{};
    key.tgid = static_cast<__u32>(process.pid);
    key.startTime = process.startTime;
    key.exeInode = process.exeInode;
    key.exeDevice = static_cast<__u32>(::major(process.exeDevice) << 20 | ::minor(process.exeDevice));
    return key;
}

port_key portKey(int family, int protocol, std::uint16_t port) {
    port_key key{};
    key.family = static_cast<__u16>(family);
    key.protocol = static_cast<__u16>(protocol);
    key.port = port;
    return key;
}

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace

std::unique_ptr<FlowSenders> FlowSenders::attach(std::uint64_t networkNamespaceCookie, std::string& error) {
    ::libbpf_set_print(quietLibbpf);
    std::unique_ptr<FlowSenders> senders(new FlowSenders);
    senders->programs = flow_senders_bpf__open();
    if (senders->programs == nullptr) {
        error = std::string("cannot open the flow-sender programs: ") + std::strerror(errno);
        return nullptr;
    }
    senders->programs->rodata->hostNetns = networkNamespaceCookie;
    senders->programs->rodata->hostMarkBits = hostMarkBits;
    senders->programs->rodata->decidedMark = decidedSocketMark;
    if (flow_senders_bpf__load(senders->programs) != 0) {
        error = std::string("cannot load the flow-sender programs: ") + std::strerror(errno);
        return nullptr;
    }
    const int root = openCgroupRoot();
    if (root < 0) {
        error = "no cgroup v2 hierarchy";
        return nullptr;
    }
    auto& programs = senders->programs->progs;
    bpf_program* const cgroupPrograms[] = {programs.connect4, programs.connect6, programs.sendmsg4,
                                           programs.sendmsg6, programs.sock_create, programs.sock_release};
    bpf_program* const tracingPrograms[] = {programs.sent, programs.state};
    std::size_t next = 0;
    for (bpf_program* program : cgroupPrograms) {
        senders->links[next] = ::bpf_program__attach_cgroup(program, root);
        if (senders->links[next++] == nullptr) {
            error = std::string("cannot attach ") + ::bpf_program__name(program) + ": " + std::strerror(errno);
            ::close(root);
            return nullptr;
        }
    }
    ::close(root);
    for (bpf_program* program : tracingPrograms) {
        senders->links[next] = ::bpf_program__attach(program);
        if (senders->links[next++] == nullptr) {
            error = std::string("cannot attach ") + ::bpf_program__name(program) + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    auto& maps = senders->programs->maps;
    senders->senderMap = ::bpf_map__fd(maps.flow_senders);
    senders->pingMap = ::bpf_map__fd(maps.ping_sockets);
    senders->releasedMap = ::bpf_map__fd(maps.released_sockets);
    senders->awaitedMap = ::bpf_map__fd(maps.awaited_sends);
    senders->verdictMap = ::bpf_map__fd(maps.process_verdicts);
    senders->notices = ::ring_buffer__new(::bpf_map__fd(maps.send_notices), &FlowSenders::notice, senders.get(), nullptr);
    if (senders->notices == nullptr) {
        error = std::string("cannot read the flow-sender notices: ") + std::strerror(errno);
        return nullptr;
    }
    return senders;
}

FlowSenders::~FlowSenders() {
    if (notices != nullptr) {
        ::ring_buffer__free(notices);
    }
    for (bpf_link* link : links) {
        if (link != nullptr) {
            ::bpf_link__destroy(link);
        }
    }
    if (programs != nullptr) {
        flow_senders_bpf__destroy(programs);
    }
}

std::optional<SocketSenders> FlowSenders::sendersOf(std::uint64_t cookie) {
    flow_sender_record record{};
    if (cookie == 0 || ::bpf_map_lookup_elem(senderMap, &cookie, &record) != 0) {
        return std::nullopt;
    }
    return sendersFrom(record);
}

std::optional<std::uint64_t> FlowSenders::pingSocket(int family, int protocol, std::uint16_t identifier) {
    const port_key key = portKey(family, protocol, identifier);
    std::uint64_t cookie = 0;
    if (::bpf_map_lookup_elem(pingMap, &key, &cookie) != 0) {
        return std::nullopt;
    }
    return cookie;
}

std::optional<ReleasedSocket> FlowSenders::released(int family, int protocol, std::uint16_t port) {
    const port_key key = portKey(family, protocol, port);
    released_socket value{};
    if (::bpf_map_lookup_elem(releasedMap, &key, &value) != 0 ||
        monotonicNanoseconds() - value.releasedAt > SENDER_RELEASED_LIFETIME) {
        return std::nullopt;
    }
    return ReleasedSocket{value.cookie, sendersFrom(value.record), value.ambiguous != 0};
}

void FlowSenders::awaitSend(std::uint64_t cookie) {
    const __u8 waiting = 1;
    // A full map only means a notice is missed: the waiting flow is then judged at its time limit.
    ::bpf_map_update_elem(awaitedMap, &cookie, &waiting, BPF_ANY);
}

bool FlowSenders::decide(const SenderProcess& process, bool allow) {
    if (process.exeInode == 0) {
        return true;
    }
    const process_key key = keyOf(process);
    const __u32 verdict = allow ? verdict_allow : verdict_deny;
    return ::bpf_map_update_elem(verdictMap, &key, &verdict, BPF_ANY) == 0;
}

bool FlowSenders::forgetDecisions() {
    // Keys are collected first: deleting while walking would restart the walk.
    std::vector<process_key> keys;
    process_key key{};
    process_key next{};
    const process_key* previous = nullptr;
    while (::bpf_map_get_next_key(verdictMap, previous, &next) == 0 && keys.size() < 1'000'000) {
        keys.push_back(next);
        key = next;
        previous = &key;
    }
    bool removed = true;
    for (const process_key& each : keys) {
        removed = (::bpf_map_delete_elem(verdictMap, &each) == 0 || errno == ENOENT) && removed;
    }
    return removed;
}

int FlowSenders::noticeFd() const {
    return ::ring_buffer__epoll_fd(notices);
}

int FlowSenders::notice(void* context, void* data, std::size_t size) {
    const auto* self = static_cast<FlowSenders*>(context);
    std::uint64_t cookie = 0;
    if (size >= sizeof cookie && self->noticeHandler != nullptr) {
        std::memcpy(&cookie, data, sizeof cookie);
        (*self->noticeHandler)(cookie);
    }
    return 0;
}

void FlowSenders::takeNotices(const std::function<void(std::uint64_t cookie)>& handler) {
    noticeHandler = &handler;
    ::ring_buffer__consume(notices);
    noticeHandler = nullptr;
}

#else

std::unique_ptr<FlowSenders> FlowSenders::attach(std::uint64_t, std::string& error) {
    error = "built without the BPF programs (clang, bpftool and libbpf-dev were missing)";
    return nullptr;
}

FlowSenders::~FlowSenders() = default;

std::optional<SocketSenders> FlowSenders::sendersOf(std::uint64_t) {
    return std::nullopt;
}

std::optional<std::uint64_t> FlowSenders::pingSocket(int, int, std::uint16_t) {
    return std::nullopt;
}

std::optional<ReleasedSocket> FlowSenders::released(int, int, std::uint16_t) {
    return std::nullopt;
}

void FlowSenders::awaitSend(std::uint64_t) {}

bool FlowSenders::decide(const SenderProcess&, bool) {
    return false;
}

bool FlowSenders::forgetDecisions() {
    return true;
}

int FlowSenders::noticeFd() const {
    return -1;
}

int FlowSenders::notice(void*, void*, std::size_t) {
    return 0;
}

void FlowSenders::takeNotices(const std::function<void(std::uint64_t)>&) {}

#endif

} // namespace halvern::netfilter::kernel
