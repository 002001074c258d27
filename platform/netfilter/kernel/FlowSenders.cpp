#include "platform/netfilter/kernel/FlowSenders.h"

#include "platform/netfilter/kernel/CgroupRoot.h"
#include "platform/netfilter/kernel/FlowSenderRecord.h"
#include "platform/netfilter/kernel/KernelRules.h"

#if HALVERN_FLOW_SENDERS
#include "FlowSenders.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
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

namespace {

// An address as the programs copied it, in IPv6 form; an IPv4 address mapped (the peer of an IPv4 packet, or of
// an IPv6 socket's IPv4 packet) as an IPv4 address.
IpAddress addressOf(int family, const __u8 (&bytes)[16]) {
    IpAddress address;
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (family == AF_INET6 && std::memcmp(bytes, mapped, sizeof mapped) == 0) {
        address.family = AF_INET;
        std::memcpy(address.bytes.data(), bytes + 12, 4);
    } else {
        address.family = family;
        std::memcpy(address.bytes.data(), bytes, family == AF_INET ? 4 : 16);
    }
    return address;
}

} // namespace

flow_key bindingKeyOf(const FlowTuple& flow) {
    return flow_key_of(flow.protocol, flow.local.bytes.data(), flow.remote.bytes.data(), flow.remote.family == AF_INET,
                       flow.localPort, flow.remotePort);
}

FlowTuple flowOf(const flow_key& key) {
    FlowTuple flow;
    flow.protocol = static_cast<std::uint8_t>(key.protocol);
    flow.local = addressOf(AF_INET6, key.local);
    flow.remote = addressOf(AF_INET6, key.remote);
    flow.localPort = key.localPort;
    flow.remotePort = key.remotePort;
    return flow;
}

#if HALVERN_FLOW_SENDERS

namespace {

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

DecidedConnection connectionFrom(const decided_connection& record) {
    DecidedConnection connection;
    connection.tuple.protocol = static_cast<std::uint8_t>(record.protocol);
    connection.tuple.local = addressOf(record.family, record.local);
    connection.tuple.remote = addressOf(record.family, record.remote);
    connection.tuple.localPort = record.localPort;
    connection.tuple.remotePort = record.remotePort;
    connection.cookie = record.cookie;
    connection.sender = processOf(record.sender);
    std::memcpy(connection.token.data(), record.token, connection.token.size());
    return connection;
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
    bpf_program* const cgroupPrograms[] = {programs.connect4,     programs.connect6,     programs.sendmsg4,
                                           programs.sendmsg6,     programs.sock_create,  programs.sock_release,
                                           programs.connection_leaving, programs.flow_gate};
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
    senders->flowMap = ::bpf_map__fd(maps.flow_sockets);
    senders->verdictMap = ::bpf_map__fd(maps.process_verdicts);
    senders->records = ::ring_buffer__new(::bpf_map__fd(maps.host_records), &FlowSenders::record, senders.get(), nullptr);
    if (senders->records == nullptr) {
        error = std::string("cannot read the flow-sender records: ") + std::strerror(errno);
        return nullptr;
    }
    return senders;
}

FlowSenders::~FlowSenders() {
    if (records != nullptr) {
        ::ring_buffer__free(records);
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

std::optional<std::uint64_t> FlowSenders::pingSocket(const socket_port& identifier) {
    std::uint64_t cookie = 0;
    if (::bpf_map_lookup_elem(pingMap, &identifier, &cookie) != 0) {
        return std::nullopt;
    }
    return cookie;
}

std::optional<ReleasedSocket> FlowSenders::released(const socket_port& port) {
    released_socket value{};
    if (::bpf_map_lookup_elem(releasedMap, &port, &value) != 0 ||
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

void FlowSenders::stopAwaiting(std::uint64_t cookie) {
    ::bpf_map_delete_elem(awaitedMap, &cookie);
}

bool FlowSenders::bindFlow(const FlowTuple& flow, std::uint64_t cookie) {
    const flow_key key = bindingKeyOf(flow);
    return cookie != 0 && ::bpf_map_update_elem(flowMap, &key, &cookie, BPF_ANY) == 0;
}

void FlowSenders::sealFlow(const FlowTuple& flow) {
    const flow_key key = bindingKeyOf(flow);
    const std::uint64_t nobody = 0;
    ::bpf_map_update_elem(flowMap, &key, &nobody, BPF_EXIST);
}

void FlowSenders::releaseFlow(const FlowTuple& flow) {
    const flow_key key = bindingKeyOf(flow);
    ::bpf_map_delete_elem(flowMap, &key);
}

bool FlowSenders::decide(const SenderProcess& process, bool allow, std::span<const std::uint8_t> token) {
    if (process.exeInode == 0) {
        return true;
    }
    const process_key key = keyOf(process);
    process_verdict verdict{};
    verdict.verdict = allow ? verdict_allow : verdict_deny;
    if (allow && token.size() != sizeof verdict.token) {
        return false; // a connection let through must reach the host with its sender's token
    }
    std::memcpy(verdict.token, token.data(), std::min(token.size(), sizeof verdict.token));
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

int FlowSenders::recordFd() const {
    return ::ring_buffer__epoll_fd(records);
}

int FlowSenders::record(void* context, void* data, std::size_t size) {
    const auto* self = static_cast<FlowSenders*>(context);
    __u32 kind = 0;
    if (self->recordHandler == nullptr || size < sizeof kind) {
        return 0;
    }
    std::memcpy(&kind, data, sizeof kind);
    if (kind == record_sent && size >= sizeof(socket_notice)) {
        socket_notice notice{};
        std::memcpy(&notice, data, sizeof notice);
        self->recordHandler->sent(notice.cookie, notice.ping.protocol != 0 ? std::optional(notice.ping) : std::nullopt,
                                  notice.closed != 0);
    } else if (kind == record_other_socket && size >= sizeof(other_socket_notice)) {
        other_socket_notice notice{};
        std::memcpy(&notice, data, sizeof notice);
        self->recordHandler->otherSocket(flowOf(notice.flow), notice.cookie, notice.uid);
    } else if (kind == record_connection && size >= sizeof(decided_connection)) {
        decided_connection connection{};
        std::memcpy(&connection, data, sizeof connection);
        self->recordHandler->decided(connectionFrom(connection));
    }
    return 0;
}

void FlowSenders::takeRecords(const RecordHandler& handler) {
    recordHandler = &handler;
    ::ring_buffer__consume(records);
    recordHandler = nullptr;
}

std::uint64_t FlowSenders::lostRecords() const {
    const __u32 first = 0;
    std::uint64_t lost = 0;
    ::bpf_map_lookup_elem(::bpf_map__fd(programs->maps.lost_records), &first, &lost);
    return lost;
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

std::optional<std::uint64_t> FlowSenders::pingSocket(const socket_port&) {
    return std::nullopt;
}

std::optional<ReleasedSocket> FlowSenders::released(const socket_port&) {
    return std::nullopt;
}

void FlowSenders::awaitSend(std::uint64_t) {}

void FlowSenders::stopAwaiting(std::uint64_t) {}

bool FlowSenders::bindFlow(const FlowTuple&, std::uint64_t) {
    return false;
}

void FlowSenders::sealFlow(const FlowTuple&) {}

void FlowSenders::releaseFlow(const FlowTuple&) {}

bool FlowSenders::decide(const SenderProcess&, bool, std::span<const std::uint8_t>) {
    return false;
}

bool FlowSenders::forgetDecisions() {
    return true;
}

int FlowSenders::recordFd() const {
    return -1;
}

int FlowSenders::record(void*, void*, std::size_t) {
    return 0;
}

void FlowSenders::takeRecords(const RecordHandler&) {}

std::uint64_t FlowSenders::lostRecords() const {
    return 0;
}

#endif

} // namespace halvern::netfilter::kernel
