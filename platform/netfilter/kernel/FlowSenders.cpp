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

process_key keyOf(const SenderProcess& process) {
    process_key key{};
    key.tgid = static_cast<__u32>(process.pid);
    key.startTime = process.startTime;
    key.exeInode = process.exeInode;
    key.exeDevice = static_cast<__u32>(::major(process.exeDevice) << 20 | ::minor(process.exeDevice));
    return key;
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
    senders->senderMap = ::bpf_map__fd(senders->programs->maps.flow_senders);
    senders->pingMap = ::bpf_map__fd(senders->programs->maps.ping_sockets);
    senders->verdictMap = ::bpf_map__fd(senders->programs->maps.process_verdicts);
    return senders;
}

FlowSenders::~FlowSenders() {
    for (bpf_link* link : links) {
        if (link != nullptr) {
            ::bpf_link__destroy(link);
        }
    }
    if (programs != nullptr) {
        flow_senders_bpf__destroy(programs);
    }
}

std::optional<SocketSenders> FlowSenders::sendersOf(std::uint64_t cookie) const {
    flow_sender_record record{};
    if (cookie == 0 || ::bpf_map_lookup_elem(senderMap, &cookie, &record) != 0) {
        return std::nullopt;
    }
    SocketSenders senders;
    senders.sender = processOf(record.sender);
    senders.connected = record.how == sender_connected;
    senders.hooked = record.how != sender_sent;
    senders.sends = record.sends;
    senders.shared = record.others != 0;
    return senders;
}

std::optional<std::uint64_t> FlowSenders::pingSocket(int family, int protocol, std::uint16_t identifier) const {
    ping_key key{};
    key.family = static_cast<__u16>(family);
    key.protocol = static_cast<__u16>(protocol);
    key.identifier = identifier;
    std::uint64_t cookie = 0;
    if (::bpf_map_lookup_elem(pingMap, &key, &cookie) != 0) {
        return std::nullopt;
    }
    return cookie;
}

void FlowSenders::decide(const SenderProcess& process, bool allow) {
    if (process.exeInode == 0) {
        return;
    }
    const process_key key = keyOf(process);
    const __u32 verdict = allow ? verdict_allow : verdict_deny;
    ::bpf_map_update_elem(verdictMap, &key, &verdict, BPF_ANY);
}

void FlowSenders::forgetDecisions() {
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
    for (const process_key& each : keys) {
        ::bpf_map_delete_elem(verdictMap, &each);
    }
}

#else

std::unique_ptr<FlowSenders> FlowSenders::attach(std::uint64_t, std::string& error) {
    error = "built without the BPF programs (clang, bpftool and libbpf-dev were missing)";
    return nullptr;
}

FlowSenders::~FlowSenders() = default;

std::optional<SocketSenders> FlowSenders::sendersOf(std::uint64_t) const {
    return std::nullopt;
}

std::optional<std::uint64_t> FlowSenders::pingSocket(int, int, std::uint16_t) const {
    return std::nullopt;
}

void FlowSenders::decide(const SenderProcess&, bool) {}

void FlowSenders::forgetDecisions() {}

#endif

} // namespace halvern::netfilter::kernel
