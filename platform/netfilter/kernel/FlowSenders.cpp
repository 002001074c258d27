/*
 * Loads the flow-sender BPF programs, attaches them at the root cgroup, to tracepoints and, where
 * the kernel allows, at netfilter output, then exposes their maps and ring buffer to the host.
 * `attach` builds the whole object or returns nothing, and a half-built object is torn down by the
 * destructor. Queries and updates turn host types into the kernel's key and record structs and
 * back: addresses, device numbers and process keys. Records the programs push are read through
 * `takeRecords`, which sets the handler that `record` sends each one to for the length of the
 * call. The process-wide helpers turn flow tuples into binding keys and report this namespace's
 * cookie.
 */
#include "platform/netfilter/kernel/FlowSenders.h"

#include "platform/netfilter/kernel/ExecPrograms.h"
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
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace halvern::netfilter::kernel {

std::optional<std::uint64_t> networkNamespaceCookie() {
#ifndef SO_NETNS_COOKIE
    // Defined here only when the system headers do not define it.
    constexpr int SO_NETNS_COOKIE = 71;
#endif
    // Any socket tells its namespace's cookie; a local one, because the service's unit allows no IP socket.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // No socket means no cookie, with errno from socket().
    if (fd < 0) {
        return std::nullopt;
    }
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    // A cookie of 0 counts as unknown, the same as a failed getsockopt.
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0 && cookie != 0;
    ::close(fd);
    // The descriptor is closed on both paths before the answer is returned.
    return known ? std::optional(cookie) : std::nullopt;
}

namespace {

// An address as the programs copied it, in IPv6 form; an IPv4 address mapped (the peer of an IPv4 packet, or of
// an IPv6 socket's IPv4 packet) as an IPv4 address.
IpAddress addressOf(int family, const __u8 (&bytes)[16]) {
    // Bytes past the copied length keep whatever IpAddress starts with.
    IpAddress address;
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (family == AF_INET6 && std::memcmp(bytes, mapped, sizeof mapped) == 0) {
        address.family = AF_INET;
        std::memcpy(address.bytes.data(), bytes + 12, 4);
    } else {
        address.family = family;
        // An AF_INET input is taken from the first four bytes, with no prefix check.
        std::memcpy(address.bytes.data(), bytes, family == AF_INET ? 4 : 16);
    }
    return address;
}

} // namespace

flow_key bindingKeyOf(const FlowTuple& flow) {
    // The IPv4 choice follows the remote address's family alone. The local address is passed as
    // stored.
    return flow_key_of(flow.protocol, flow.local.bytes.data(), flow.remote.bytes.data(), flow.remote.family == AF_INET,
                       flow.localPort, flow.remotePort);
}

FlowTuple flowOf(const flow_key& key) {
    FlowTuple flow;
    flow.protocol = static_cast<std::uint8_t>(key.protocol);
    // Keys hold both addresses in IPv6 form, so they are decoded as AF_INET6. A key whose
    // addresses carry the mapped prefix comes back as an IPv4 flow.
    flow.local = addressOf(AF_INET6, key.local);
    flow.remote = addressOf(AF_INET6, key.remote);
    flow.localPort = key.localPort;
    flow.remotePort = key.remotePort;
    return flow;
}

#if HALVERN_FLOW_SENDERS

namespace {

// Installed as libbpf's print callback so that its log messages are dropped.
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
    // Set for every way of recording except a plain send, that is, for connects and addressed
    // sends.
    senders.hooked = record.how != sender_sent;
    senders.sends = record.sends;
    // Only whether `others` is nonzero is kept, not how many other processes there were.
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
    // Copies exactly the host type's 32 bytes from the record.
    std::memcpy(connection.token.data(), record.token, connection.token.size());
    return connection;
}

FlowSend sendFrom(const flow_send& record) {
    FlowSend send;
    send.sender = processOf(record.sender);
    send.cookie = record.cookie;
    send.interface = record.interface;
    send.boundInterface = record.boundInterface;
    send.shared = record.others != 0;
    return send;
}

// The kernel's numbers of netfilter programs and links, and the attributes of such a link, which the system's
// headers may predate (netfilter programs came with Linux 6.4).
constexpr int netfilterProgramType = 32; // BPF_PROG_TYPE_NETFILTER
constexpr int netfilterAttachType = 45;  // BPF_NETFILTER
constexpr int localOutHook = 3;          // NF_INET_LOCAL_OUT
// After connection tracking (-200), mangle (-150) and destination NAT (-100) have made the packet what the
// host's rules (filter, 0) see.
constexpr int recorderPriority = -50;

// Must match the kernel's link-create attributes for a netfilter link field by field, since it is
// handed to the bpf syscall as they are.
struct NetfilterLinkAttributes {
    std::uint32_t programFd = 0;
    std::uint32_t targetFd = 0;
    std::uint32_t attachType = netfilterAttachType;
    std::uint32_t flags = 0;
    std::uint32_t protocolFamily = 0; // NFPROTO_IPV4 or NFPROTO_IPV6 (as AF_INET, AF_INET6)
    std::uint32_t hook = localOutHook;
    std::int32_t priority = recorderPriority;
    std::uint32_t netfilterFlags = 0;
    std::uint8_t rest[64] = {}; // the remainder of the kernel's attribute union: zero
};

// Attaches the netfilter program at the host's namespace's output for the family: the link's descriptor, or
// -1.
int attachAtOutput(int program, int family) {
    NetfilterLinkAttributes attributes;
    attributes.programFd = static_cast<std::uint32_t>(program);
    attributes.protocolFamily = static_cast<std::uint32_t>(family);
    // A raw syscall, because libbpf's own wrapper may not know netfilter links. It returns the
    // link's descriptor, or -1 with errno set.
    return static_cast<int>(::syscall(__NR_bpf, BPF_LINK_CREATE, &attributes, sizeof attributes));
}

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 5 ns give 2,000,000,005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace

std::unique_ptr<FlowSenders> FlowSenders::attach(std::uint64_t networkNamespaceCookie, bool loopbackQueued,
                                                 std::string& error, const ExecPrograms* execs) {
    ::libbpf_set_print(quietLibbpf);
    // Any early return below hands a half-built object to its destructor, which releases whatever
    // was already attached or loaded.
    std::unique_ptr<FlowSenders> senders(new FlowSenders);
    // With the send recorder first; a kernel without netfilter programs takes the others without it.
    for (const bool recorder : {true, false}) {
        // Each pass opens a fresh skeleton, so every setting below is redone before its load.
        senders->programs = flow_senders_bpf__open();
        if (senders->programs == nullptr) {
            error = std::string("cannot open the flow-sender programs: ") + std::strerror(errno);
            return nullptr;
        }
        // Read-only data must be filled in between open and load. After the load these values are
        // fixed for the programs.
        senders->programs->rodata->hostNetns = networkNamespaceCookie;
        senders->programs->rodata->hostMarkBits = hostMarkBits;
        senders->programs->rodata->decidedMark = decidedSocketMark;
        senders->programs->rodata->loopbackQueued = loopbackQueued ? 1 : 0;
        senders->programs->rodata->hostUserNamespace = hostUserNamespace();
        if (!shareExecPrograms(execs, senders->programs->maps.exec_programs)) {
            error = std::string("cannot share the table of execs: ") + std::strerror(errno);
            return nullptr;
        }
        bpf_program* sendRecorder = senders->programs->progs.send_recorder;
        // The netfilter type and attach type are set by hand, as the skeleton's section may not
        // name them. On the second pass the recorder is left out so the other programs can load.
        if (recorder) {
            ::bpf_program__set_type(sendRecorder, static_cast<bpf_prog_type>(netfilterProgramType));
            ::bpf_program__set_expected_attach_type(sendRecorder,
                                                    static_cast<bpf_attach_type>(netfilterAttachType));
        } else {
            ::bpf_program__set_autoload(sendRecorder, false);
        }
        // Success on the first pass keeps the recorder. If both passes fail, `error` holds the
        // reason from the second.
        if (flow_senders_bpf__load(senders->programs) == 0) {
            break;
        }
        error = std::string("cannot load the flow-sender programs: ") + std::strerror(errno);
        flow_senders_bpf__destroy(senders->programs);
        senders->programs = nullptr;
        if (!recorder) {
            return nullptr;
        }
    }
    // openCgroupRoot is treated as failed for any negative descriptor.
    const int root = openCgroupRoot();
    if (root < 0) {
        error = "no cgroup v2 hierarchy";
        return nullptr;
    }
    auto& programs = senders->programs->progs;
    bpf_program* const cgroupPrograms[] = {
        programs.connect4,           programs.connect6,   programs.sendmsg4,   programs.sendmsg6,
        programs.sock_create,        programs.sock_release,
        programs.connection_leaving, programs.flow_gate};
    bpf_program* const tracingPrograms[] = {programs.sent, programs.state};
    // `next` fills `links` in order: the eight cgroup programs, then the two tracing ones.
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
    // Still true only when the first pass loaded, since the second pass turns autoload off.
    if (::bpf_program__autoload(programs.send_recorder)) {
        // Both families' output, or neither: a recorder of one family alone would leave the other's flows to
        // lookups.
        const int program = ::bpf_program__fd(programs.send_recorder);
        senders->sendRecorders[0] = attachAtOutput(program, AF_INET);
        // IPv6 is tried only after IPv4 is attached. A failure of either leaves both at -1, so
        // recordsSends() is false.
        senders->sendRecorders[1] = senders->sendRecorders[0] >= 0 ? attachAtOutput(program, AF_INET6) : -1;
        if (senders->sendRecorders[1] < 0 && senders->sendRecorders[0] >= 0) {
            ::close(senders->sendRecorders[0]);
            senders->sendRecorders[0] = -1;
        }
    }
    auto& maps = senders->programs->maps;
    // These descriptors belong to the skeleton and close with it, not one by one.
    senders->sendMap = ::bpf_map__fd(maps.flow_sends);
    senders->takenMap = ::bpf_map__fd(maps.sends_taken);
    senders->senderMap = ::bpf_map__fd(maps.flow_senders);
    senders->pingMap = ::bpf_map__fd(maps.ping_sockets);
    senders->releasedMap = ::bpf_map__fd(maps.released_sockets);
    senders->awaitedMap = ::bpf_map__fd(maps.awaited_sends);
    senders->flowMap = ::bpf_map__fd(maps.flow_sockets);
    senders->verdictMap = ::bpf_map__fd(maps.process_verdicts);
    // The ring buffer calls `record` with this object as its context.
    senders->records = ::ring_buffer__new(::bpf_map__fd(maps.host_records), &FlowSenders::record, senders.get(), nullptr);
    if (senders->records == nullptr) {
        error = std::string("cannot read the flow-sender records: ") + std::strerror(errno);
        return nullptr;
    }
    return senders;
}

FlowSenders::~FlowSenders() {
    // The ring buffer and the links go before the skeleton that owns their maps and programs.
    if (records != nullptr) {
        ::ring_buffer__free(records);
    }
    for (const int link : sendRecorders) {
        if (link >= 0) {
            ::close(link);
        }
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
    // Cookie 0 is never looked up and reads as no record.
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
    // A record older than SENDER_RELEASED_LIFETIME is left in the map but reported as absent.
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
    // Cookie 0 is refused because it is the value that seals a flow.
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
    // A process that ran no file gets no verdict entry, but it is reported as taken.
    if (process.exeInode == 0) {
        return true;
    }
    const process_key key = keyOf(process);
    process_verdict verdict{};
    verdict.verdict = allow ? verdict_allow : verdict_deny;
    // An allow needs a full token. A deny copies whatever is given, for example 16 of the 32
    // bytes, and leaves the rest zero.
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
    // The walk stops after a million keys, so any entries beyond them stay.
    while (::bpf_map_get_next_key(verdictMap, previous, &next) == 0 && keys.size() < 1'000'000) {
        keys.push_back(next);
        key = next;
        previous = &key;
    }
    bool removed = true;
    for (const process_key& each : keys) {
        // A key already gone counts as removed. Any other failure makes the result false without
        // stopping the rest.
        removed = (::bpf_map_delete_elem(verdictMap, &each) == 0 || errno == ENOENT) && removed;
    }
    return removed;
}

std::optional<FlowSend> FlowSenders::takeSend(const FlowTuple& flow) {
    if (!recordsSends()) {
        return std::nullopt;
    }
    const flow_key key = bindingKeyOf(flow);
    flow_send record{};
    // Lookup and delete together, so a record is handed out once only.
    if (::bpf_map_lookup_and_delete_elem(sendMap, &key, &record) != 0) {
        return std::nullopt;
    }
    // `counted` is the user whose share the record was charged to.
    noteTaken(record.counted);
    // However old: a later packet of the flow would have made a record of its own in place of a stale one.
    return sendFrom(record);
}

bool FlowSenders::removeStaleSends(std::size_t most) {
    if (!recordsSends()) {
        return true;
    }
    // At least one slot, so a `most` of 0 still looks at a slice.
    std::vector<flow_key> keys(std::max<std::size_t>(most, 1));
    std::vector<flow_send> values(keys.size());
    // A hash map's batches are its buckets, in order: a record removed meanwhile changes no position.
    std::uint32_t next = 0;
    auto count = static_cast<std::uint32_t>(keys.size());
    // A null position starts the walk from the beginning. `next` receives where the following
    // slice begins.
    const int result = ::bpf_map_lookup_batch(sendMap, staleWalking ? staleWalk.data() : nullptr, &next,
                                              keys.data(), values.data(), &count, nullptr);
    if (result != 0 && errno == ENOSPC) {
        // A bucket holds more records than a slice has room for: the walk ends here, a later one looks again.
        staleWalking = false;
        return true;
    }
    const bool ended = result != 0; // ENOENT with the last batch (or a failure: the next walk looks again)
    const std::uint64_t now = monotonicNanoseconds();
    const auto stale = [now](const flow_send& record) { return now - record.madeAt > SENDER_SEND_LIFETIME; };
    for (std::uint32_t index = 0; index < count; ++index) {
        flow_send removed{};
        // Fresh records in the slice are skipped without being touched.
        if (!stale(values[index]) || ::bpf_map_lookup_and_delete_elem(sendMap, &keys[index], &removed) != 0) {
            continue;
        }
        // Checked again, since the record may have been replaced between the batch read and the
        // delete.
        if (stale(removed)) {
            noteTaken(removed.counted);
        } else {
            // Made meanwhile for a packet on its way: put back.
            ::bpf_map_update_elem(sendMap, &keys[index], &removed, BPF_NOEXIST);
        }
    }
    // The raw bytes of the position are kept, to be passed back as the next slice's start.
    staleWalk.assign(reinterpret_cast<const std::uint8_t*>(&next),
                     reinterpret_cast<const std::uint8_t*>(&next) + sizeof next);
    // A failed or finished batch ends the walk, so the next call starts from the beginning.
    staleWalking = !ended;
    return ended;
}

void FlowSenders::noteTaken(std::uint32_t uid) {
    // The kernel is sent the running total for the user, not a delta. The first call for a user
    // starts it from 0.
    std::uint64_t& taken = sendsTaken[uid];
    ++taken;
    // Should the kernel not take it, the user's records are counted as more than they are: fewer are made.
    ::bpf_map_update_elem(takenMap, &uid, &taken, BPF_ANY);
}

int FlowSenders::recordFd() const {
    return ::ring_buffer__epoll_fd(records);
}

int FlowSenders::record(void* context, void* data, std::size_t size) {
    const auto* self = static_cast<FlowSenders*>(context);
    __u32 kind = 0;
    // Records read outside takeRecords, or shorter than their kind field, are skipped.
    if (self->recordHandler == nullptr || size < sizeof kind) {
        return 0;
    }
    std::memcpy(&kind, data, sizeof kind);
    // Each kind is handled only when the record is at least as long as its struct. Unknown kinds
    // and short records are dropped.
    if (kind == record_sent && size >= sizeof(socket_notice)) {
        socket_notice notice{};
        std::memcpy(&notice, data, sizeof notice);
        // A ping whose protocol is 0 means the notice names no ping socket.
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
    // Always 0, so the ring buffer keeps consuming after every record.
    return 0;
}

void FlowSenders::takeRecords(const RecordHandler& handler) {
    recordHandler = &handler;
    ::ring_buffer__consume(records);
    // The handler is cleared after the call, so it is never used after takeRecords returns.
    recordHandler = nullptr;
}

std::uint64_t FlowSenders::lostRecords() const {
    const __u32 first = 0;
    std::uint64_t lost = 0;
    ::bpf_map_lookup_elem(::bpf_map__fd(programs->maps.lost_records), &first, &lost);
    return lost;
}

#else

// attach always fails here and the constructor is private, so none of the stubs below can be
// reached through an instance.
std::unique_ptr<FlowSenders> FlowSenders::attach(std::uint64_t, bool, std::string& error, const ExecPrograms*) {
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

std::optional<FlowSend> FlowSenders::takeSend(const FlowTuple&) {
    return std::nullopt;
}

bool FlowSenders::removeStaleSends(std::size_t) {
    return true;
}

void FlowSenders::noteTaken(std::uint32_t) {}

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
