/*
 * Wraps the kernel's connection tracking in three netlink sockets: handle for single-entry get and
 * destroy queries; events for change announcements, cut down by a socket filter; and marker, a raw
 * libmnl socket for the masked mark update. each opens a fourth socket per call for a whole-table
 * dump. Entries reach callers as ConntrackEntry through a Visitor, built from a library object
 * (entryOf) or read from raw attributes (dumpedEntry). A visitor's address is registered as
 * callback context only around the query that uses it. A socket that fails to open stays null,
 * which valid() reports and each method checks.
 */
#include "platform/netfilter/kernel/ConntrackTable.h"

#include "platform/dispatch/Clock.h"
#include "platform/netfilter/kernel/KernelRules.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <libmnl/libmnl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>
#include <linux/filter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

// One entry as the kernel sent it; nothing for a family other than IPv4 and IPv6.
std::optional<ConntrackEntry> entryOf(const nf_conntrack* ct) {
    // Fields not set below keep their defaults: both byte counts stay 0 and tcpState stays empty.
    ConntrackEntry entry;
    FlowTuple& tuple = entry.original;
    tuple.protocol = ::nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO);
    // ICMP and ICMPv6 connections have no ports; conntrack tells them apart by the echo
    // identifier, which goes into localPort below.
    const bool echo = tuple.protocol == IPPROTO_ICMP || tuple.protocol == IPPROTO_ICMPV6;
    const std::uint8_t family = ::nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO);
    if (family == AF_INET) {
        tuple.local.family = tuple.remote.family = AF_INET;
        // The value is copied byte for byte without conversion; entryNamed copies it back the same
        // way, so a tuple read here names the same entry there.
        const std::uint32_t source = ::nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_SRC);
        const std::uint32_t destination = ::nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_DST);
        std::memcpy(tuple.local.bytes.data(), &source, 4);
        std::memcpy(tuple.remote.bytes.data(), &destination, 4);
    } else if (family == AF_INET6) {
        tuple.local.family = tuple.remote.family = AF_INET6;
        std::memcpy(tuple.local.bytes.data(), ::nfct_get_attr(ct, ATTR_ORIG_IPV6_SRC), 16);
        std::memcpy(tuple.remote.bytes.data(), ::nfct_get_attr(ct, ATTR_ORIG_IPV6_DST), 16);
    } else {
        return std::nullopt;
    }
    if (echo) {
        // The identifier arrives in network byte order; remotePort is not set for echo
        // connections.
        tuple.localPort = ntohs(::nfct_get_attr_u16(ct, ATTR_ICMP_ID));
    } else if (::nfct_attr_is_set(ct, ATTR_ORIG_PORT_SRC) > 0) {
        tuple.localPort = ntohs(::nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC));
        tuple.remotePort = ntohs(::nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
    }
    // Counters are absent when accounting was off for the connection, and in announced changes;
    // both counts then stay 0.
    if (::nfct_attr_is_set(ct, ATTR_ORIG_COUNTER_BYTES) > 0) {
        entry.originalBytes = ::nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_BYTES);
        entry.replyBytes = ::nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_BYTES);
    }
    // Only TCP entries carry a state, so tcpState stays empty for every other protocol.
    if (tuple.protocol == IPPROTO_TCP && ::nfct_attr_is_set(ct, ATTR_TCP_STATE) > 0) {
        entry.tcpState = ::nfct_get_attr_u8(ct, ATTR_TCP_STATE);
    }
    return entry;
}

// Reads one entry for the visitor that `context` points to.
int visit(nf_conntrack_msg_type, nf_conntrack* ct, void* context) {
    // Entries of other families are skipped, but the walk still goes on.
    if (const auto entry = entryOf(ct)) {
        (*static_cast<const ConnectionTable::Visitor*>(context))(*entry);
    }
    // Continuing lets nfct_catch or nfct_query go on to the next message rather than stopping at
    // the first entry.
    return NFCT_CB_CONTINUE;
}



// Lets through only the announcements of TCP connections entering TIME_WAIT or CLOSE, the changes the host
// acts on: a storm of connections announces several changes each, which would overflow the socket's buffer.
bool announceOnlyClosing(int fd) {
    // A classic socket filter returns the number of bytes of the message to keep: 0 drops it, and
    // the all-ones value keeps any message whole.
    constexpr std::uint32_t reject = 0;
    constexpr std::uint32_t accept = 0xffff'ffff;
    // Builds one instruction; whenTrue and whenFalse are jump distances counted from the
    // instruction after the jump.
    const auto statement = [](std::uint16_t code, std::uint32_t k, std::uint8_t whenTrue = 0, std::uint8_t whenFalse = 0) {
        return sock_filter{code, whenTrue, whenFalse, k};
    };
    // The search starts just past the netlink and nfgenmsg headers and descends CTA_PROTOINFO,
    // CTA_PROTOINFO_TCP and CTA_PROTOINFO_TCP_STATE. A level that is missing leaves 0 in A and
    // jumps over the state read, so a message without TCP protocol info never has its state read.
    // When the state is found, X holds its attribute's offset, the byte after that attribute's
    // header is loaded, and it is compared with TIME_WAIT, then CLOSE. For example, an entry
    // moving to ESTABLISHED fails both comparisons and reaches the reject return.
    sock_filter program[] = {
        // The attributes follow the message's headers; A is the offset of the one of type X, or 0.
        statement(BPF_LD | BPF_IMM, NLMSG_LENGTH(sizeof(nfgenmsg))),
        statement(BPF_LDX | BPF_IMM, CTA_PROTOINFO),
        statement(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_NLATTR)),
        statement(BPF_JMP | BPF_JEQ | BPF_K, 0, 9, 0),
        statement(BPF_LDX | BPF_IMM, CTA_PROTOINFO_TCP),
        statement(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_NLATTR_NEST)),
        statement(BPF_JMP | BPF_JEQ | BPF_K, 0, 6, 0),
        statement(BPF_LDX | BPF_IMM, CTA_PROTOINFO_TCP_STATE),
        statement(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_NLATTR_NEST)),
        statement(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 0),
        // The state is the byte after the attribute's header.
        statement(BPF_MISC | BPF_TAX, 0),
        statement(BPF_LD | BPF_B | BPF_IND, NLA_HDRLEN),
        statement(BPF_JMP | BPF_JEQ | BPF_K, TCP_CONNTRACK_TIME_WAIT, 2, 0),
        statement(BPF_JMP | BPF_JEQ | BPF_K, TCP_CONNTRACK_CLOSE, 1, 0),
        statement(BPF_RET | BPF_K, reject),
        statement(BPF_RET | BPF_K, accept),
    };
    // The program has sixteen instructions, and the length field is an unsigned short.
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // When this fails, the constructor closes the events socket, and valid() is then false.
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

} // namespace

ConntrackTable::ConntrackTable() {
    // Subscribed to no multicast groups: this socket only sends the get queries of find and the
    // destroy queries of forget.
    handle = ::nfct_open(CONNTRACK, 0);
    // Each descriptor is made close-on-exec so that a child process does not inherit the netlink
    // sockets.
    if (handle != nullptr) {
        ::fcntl(::nfct_fd(handle), F_SETFD, FD_CLOEXEC);
    }
    // Changes only: the host learns of new connections from their first packets.
    events = ::nfct_open(CONNTRACK, NF_NETLINK_CONNTRACK_UPDATE);
    // A failed open leaves events null: eventFd then gives -1 and takeChanges false.
    if (events != nullptr) {
        // The socket must not block, so that nfct_catch in takeChanges returns with EAGAIN once
        // the queue is empty instead of waiting.
        const int fd = ::nfct_fd(events);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        // Bursts of thousands of connections overflow the default buffer.
        const int buffer = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        // Without the filter every change of every connection would arrive, so the socket is
        // dropped and valid() reports the table unusable.
        if (!announceOnlyClosing(fd)) {
            ::nfct_close(events);
            events = nullptr;
        }
    }
    // Bound with an automatic port id, which setHostMark passes to mnl_cb_run so that only replies
    // addressed to this socket are accepted.
    marker = ::mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (marker != nullptr && ::mnl_socket_bind(marker, 0, MNL_SOCKET_AUTOPID) != 0) {
        ::mnl_socket_close(marker);
        marker = nullptr;
    }
    // With 200 ms, setHostMark's recvfrom fails on a silent kernel and the mark call returns
    // false.
    if (marker != nullptr) {
        // An update the kernel never answers must not hold up the host.
        timeval timeout{0, 200'000};
        ::setsockopt(::mnl_socket_get_fd(marker), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
}

ConntrackTable::~ConntrackTable() {
    // Closes whichever sockets opened; a partly failed constructor leaves nulls, which are
    // skipped.
    for (nfct_handle* each : {handle, events}) {
        if (each != nullptr) {
            ::nfct_close(each);
        }
    }
    if (marker != nullptr) {
        ::mnl_socket_close(marker);
    }
}

bool ConntrackTable::enableAccounting() {
    // Writes the namespace's sysctl through procfs; false when the file cannot be opened for
    // writing or the two bytes are not all written.
    const int fd = ::open("/proc/sys/net/netfilter/nf_conntrack_acct", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, "1\n", 2) == 2;
    ::close(fd);
    return written;
}

int ConntrackTable::eventFd() const {
    // Callers poll this descriptor and call takeChanges when it becomes readable.
    return events != nullptr ? ::nfct_fd(events) : -1;
}

bool ConntrackTable::takeChanges(const Visitor& handler) {
    // The handler's address is the callback context only for this call: it is registered just
    // before nfct_catch and unregistered after, so the socket never keeps a pointer to a handler
    // that is gone.
    if (events == nullptr) {
        return false;
    }
    ::nfct_callback_register(events, NFCT_T_ALL, &visit, const_cast<void*>(static_cast<const void*>(&handler)));
    // Reads until nothing is left (EAGAIN) or the kernel says events were lost (ENOBUFS).
    ::nfct_catch(events);
    // errno is saved before the unregister call can change it; EAGAIN (queue drained) and every
    // other errno except ENOBUFS count as success.
    const int error = errno;
    ::nfct_callback_unregister(events);
    return error != ENOBUFS;
}

namespace {

// A conntrack object naming the connection by its original tuple; null when none can be made.
nf_conntrack* entryNamed(const FlowTuple& original) {
    // The caller owns the returned object and must release it with nfct_destroy.
    nf_conntrack* ct = ::nfct_new();
    if (ct == nullptr) {
        return nullptr;
    }
    ::nfct_set_attr_u8(ct, ATTR_ORIG_L3PROTO, static_cast<std::uint8_t>(original.local.family));
    // Any family other than AF_INET is written as IPv6, so callers must pass only IPv4 or IPv6
    // tuples.
    if (original.local.family == AF_INET) {
        std::uint32_t source = 0;
        std::uint32_t destination = 0;
        // The four bytes go back into a 32-bit value without conversion, the reverse of entryOf's
        // copy.
        std::memcpy(&source, original.local.bytes.data(), 4);
        std::memcpy(&destination, original.remote.bytes.data(), 4);
        ::nfct_set_attr_u32(ct, ATTR_ORIG_IPV4_SRC, source);
        ::nfct_set_attr_u32(ct, ATTR_ORIG_IPV4_DST, destination);
    } else {
        ::nfct_set_attr(ct, ATTR_ORIG_IPV6_SRC, original.local.bytes.data());
        ::nfct_set_attr(ct, ATTR_ORIG_IPV6_DST, original.remote.bytes.data());
    }
    ::nfct_set_attr_u8(ct, ATTR_ORIG_L4PROTO, original.protocol);
    // Type 8 (ICMP) and type 128 (ICMPv6) with code 0; localPort carries the echo identifier, as
    // entryOf stores it.
    if (original.protocol == IPPROTO_ICMP || original.protocol == IPPROTO_ICMPV6) {
        // An echo connection, by the request that opened it.
        ::nfct_set_attr_u8(ct, ATTR_ICMP_TYPE, original.protocol == IPPROTO_ICMP ? 8 : 128);
        ::nfct_set_attr_u8(ct, ATTR_ICMP_CODE, 0);
        ::nfct_set_attr_u16(ct, ATTR_ICMP_ID, htons(original.localPort));
        return ct;
    }
    // Ports are set only when either is non-zero, so a tuple of a protocol without ports names its
    // entry by addresses and protocol alone.
    if (original.localPort != 0 || original.remotePort != 0) {
        ::nfct_set_attr_u16(ct, ATTR_ORIG_PORT_SRC, htons(original.localPort));
        ::nfct_set_attr_u16(ct, ATTR_ORIG_PORT_DST, htons(original.remotePort));
    }
    return ct;
}

} // namespace

bool ConntrackTable::find(const FlowTuple& original, const Visitor& visitor) {
    // With no handle, or no object to query with, the result is false and the visitor is never
    // called.
    nf_conntrack* ct = handle != nullptr ? entryNamed(original) : nullptr;
    if (ct == nullptr) {
        return false;
    }
    ::nfct_callback_register(handle, NFCT_T_ALL, &visit, const_cast<void*>(static_cast<const void*>(&visitor)));
    // Any reply reaches the visitor through visit before nfct_query returns.
    const int result = ::nfct_query(handle, NFCT_Q_GET, ct);
    // errno is read at once, before the unregister and destroy calls can overwrite it.
    const int error = errno;
    ::nfct_callback_unregister(handle);
    ::nfct_destroy(ct);
    // ENOENT means there is no such connection: the table was read, so the result is true although
    // the visitor was never called.
    return result == 0 || error == ENOENT;
}

namespace {

// The attributes of one nesting level, by type (types from `Count` on are left out).
template <std::size_t Count>
struct Attributes {
    // Null for each type the message did not carry; if a type appears twice, the later attribute
    // replaces the earlier one.
    std::array<const nlattr*, Count> byType{};

    // Callback for the mnl parse functions: files each attribute under its type and keeps going.
    static int take(const nlattr* attribute, void* data) {
        auto& self = *static_cast<Attributes*>(data);
        const auto type = static_cast<std::size_t>(::mnl_attr_get_type(attribute));
        if (type < Count) {
            self.byType[type] = attribute;
        }
        return MNL_CB_OK;
    }
    // A missing or malformed nest leaves every slot null, so a chain of parseNested and get calls
    // through absent levels yields nulls instead of failing.
    void parseNested(const nlattr* nest) {
        if (nest != nullptr && ::mnl_attr_validate(nest, MNL_TYPE_NESTED) == 0) {
            ::mnl_attr_parse_nested(nest, &Attributes::take, this);
        }
    }
    // The attribute of the type, when it holds a value of the kind.
    const nlattr* get(std::size_t type, mnl_attr_data_type kind) const {
        // The payload is checked against the expected kind on each call, so an attribute too short
        // for its kind reads as absent.
        const nlattr* attribute = type < Count ? byType[type] : nullptr;
        return attribute != nullptr && ::mnl_attr_validate(attribute, kind) == 0 ? attribute : nullptr;
    }
};

// 0 when the nest or its byte count is missing, as with accounting off; the kernel sends the count
// big-endian.
std::uint64_t bytesOf(const nlattr* counters) {
    Attributes<CTA_COUNTERS_MAX + 1> counted;
    counted.parseNested(counters);
    const nlattr* bytes = counted.get(CTA_COUNTERS_BYTES, MNL_TYPE_U64);
    return bytes != nullptr ? be64toh(::mnl_attr_get_u64(bytes)) : 0;
}

// One entry of a dump, read straight from its attributes (as entryOf reads a library object): nothing for a
// family other than IPv4 and IPv6, or a message without an original tuple.
std::optional<ConntrackEntry> dumpedEntry(const nlmsghdr* header) {
    // The family is taken from the nfgenmsg header, not from the tuple's own attributes.
    const auto* message = static_cast<const nfgenmsg*>(::mnl_nlmsg_get_payload(header));
    if (message->nfgen_family != AF_INET && message->nfgen_family != AF_INET6) {
        return std::nullopt;
    }
    // Top-level attributes start after the nfgenmsg header, hence the offset of its size below.
    Attributes<CTA_MAX + 1> top;
    ::mnl_attr_parse(header, sizeof(nfgenmsg), &Attributes<CTA_MAX + 1>::take, &top);
    Attributes<CTA_TUPLE_MAX + 1> tuple;
    // Each level is parsed from the one above it; a missing CTA_TUPLE_ORIG leaves tuple, ip and
    // proto empty, and the required-field check below then returns nothing.
    tuple.parseNested(top.get(CTA_TUPLE_ORIG, MNL_TYPE_NESTED));
    Attributes<CTA_IP_MAX + 1> ip;
    ip.parseNested(tuple.get(CTA_TUPLE_IP, MNL_TYPE_NESTED));
    Attributes<CTA_PROTO_MAX + 1> proto;
    proto.parseNested(tuple.get(CTA_TUPLE_PROTO, MNL_TYPE_NESTED));
    ConntrackEntry entry;
    FlowTuple& original = entry.original;
    const bool six = message->nfgen_family == AF_INET6;
    // Validation as binary accepts any length, so IPv6 addresses are held to 16 bytes by the size
    // check below; IPv4 addresses must already be 32-bit values.
    const auto address = six ? MNL_TYPE_BINARY : MNL_TYPE_U32;
    const nlattr* source = ip.get(six ? CTA_IP_V6_SRC : CTA_IP_V4_SRC, address);
    const nlattr* destination = ip.get(six ? CTA_IP_V6_DST : CTA_IP_V4_DST, address);
    const nlattr* protocol = proto.get(CTA_PROTO_NUM, MNL_TYPE_U8);
    const std::size_t size = six ? 16 : 4;
    // Source, destination and protocol are required; ports, counters and TCP state are optional.
    if (source == nullptr || destination == nullptr || protocol == nullptr ||
        ::mnl_attr_get_payload_len(source) != size || ::mnl_attr_get_payload_len(destination) != size) {
        return std::nullopt;
    }
    original.local.family = original.remote.family = message->nfgen_family;
    std::memcpy(original.local.bytes.data(), ::mnl_attr_get_payload(source), size);
    std::memcpy(original.remote.bytes.data(), ::mnl_attr_get_payload(destination), size);
    original.protocol = ::mnl_attr_get_u8(protocol);
    // As in entryOf, the echo identifier goes into localPort; a missing identifier gives 0.
    if (original.protocol == IPPROTO_ICMP || original.protocol == IPPROTO_ICMPV6) {
        const nlattr* id = proto.get(
            original.protocol == IPPROTO_ICMP ? CTA_PROTO_ICMP_ID : CTA_PROTO_ICMPV6_ID, MNL_TYPE_U16);
        original.localPort = id != nullptr ? ntohs(::mnl_attr_get_u16(id)) : 0;
    } else if (const nlattr* sourcePort = proto.get(CTA_PROTO_SRC_PORT, MNL_TYPE_U16),
               *destinationPort = proto.get(CTA_PROTO_DST_PORT, MNL_TYPE_U16);
               sourcePort != nullptr && destinationPort != nullptr) {
        // Ports are taken only when both are present; otherwise the port fields keep their
        // defaults.
        original.localPort = ntohs(::mnl_attr_get_u16(sourcePort));
        original.remotePort = ntohs(::mnl_attr_get_u16(destinationPort));
    }
    // Either count is 0 when its counters nest is missing.
    entry.originalBytes = bytesOf(top.get(CTA_COUNTERS_ORIG, MNL_TYPE_NESTED));
    entry.replyBytes = bytesOf(top.get(CTA_COUNTERS_REPLY, MNL_TYPE_NESTED));
    // The TCP state lies two nests deep, under CTA_PROTOINFO and then CTA_PROTOINFO_TCP.
    if (original.protocol == IPPROTO_TCP) {
        Attributes<CTA_PROTOINFO_MAX + 1> info;
        info.parseNested(top.get(CTA_PROTOINFO, MNL_TYPE_NESTED));
        Attributes<CTA_PROTOINFO_TCP_MAX + 1> tcp;
        tcp.parseNested(info.get(CTA_PROTOINFO_TCP, MNL_TYPE_NESTED));
        if (const nlattr* state = tcp.get(CTA_PROTOINFO_TCP_STATE, MNL_TYPE_U8)) {
            entry.tcpState = ::mnl_attr_get_u8(state);
        }
    }
    return entry;
}

} // namespace

// Any failure or cut-short read gives false, and by then the visitor may already have seen part of
// the table.
bool ConntrackTable::each(const Visitor& visitor, double until) {
    // A socket of its own, its messages read straight (several times faster than through the library's
    // objects): a read cut short leaves the rest of the table unread in it.
    mnl_socket* reader = ::mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (reader == nullptr) {
        return false;
    }
    // Every return goes through this lambda, so the per-call socket is released on each path.
    const auto close = [reader](bool whole) {
        ::mnl_socket_close(reader);
        return whole;
    };
    // The automatic port id is the one mnl_cb_run checks replies against below.
    if (::mnl_socket_bind(reader, 0, MNL_SOCKET_AUTOPID) != 0) {
        return close(false);
    }
    timeval timeout{1, 0}; // a kernel that stops answering ends the read
    ::setsockopt(::mnl_socket_get_fd(reader), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A dump's messages come in reads of up to this many bytes; only what a read fills is touched.
    constexpr std::size_t bufferSize = 65536;
    // The buffer is 64 KiB and left uninitialised.
    const auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
    // The request is built in the same buffer, which the reads reuse once the request has been
    // sent.
    nlmsghdr* header = ::mnl_nlmsg_put_header(buffer.get());
    // Netfilter message types carry the subsystem in the high byte; CTNETLINK's get command with
    // NLM_F_DUMP asks for every entry.
    header->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Sequence 1 matches the 1 passed to mnl_cb_run, which rejects messages carrying any other
    // sequence.
    header->nlmsg_seq = 1;
    auto* message = static_cast<nfgenmsg*>(::mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    // AF_UNSPEC dumps IPv4 and IPv6 entries together; dumpedEntry drops entries of any other
    // family.
    message->nfgen_family = AF_UNSPEC;
    message->version = NFNETLINK_V0;
    if (::mnl_socket_sendto(reader, header, header->nlmsg_len) < 0) {
        return close(false);
    }
    // The lambda has no captures, so it converts to the plain function pointer mnl_cb_run takes;
    // the visitor arrives through data.
    const auto visit = [](const nlmsghdr* entry, void* data) {
        if (const auto read = dumpedEntry(entry)) {
            (*static_cast<const Visitor*>(data))(*read);
        }
        return MNL_CB_OK;
    };
    const unsigned int port = ::mnl_socket_get_portid(reader);
    // Each read brings a batch of entries; the loop ends at the dump's done message, an error, a
    // timeout or the deadline.
    for (;;) {
        const ssize_t length = ::mnl_socket_recvfrom(reader, buffer.get(), bufferSize);
        // A zero or negative length, the one-second timeout included, abandons the dump.
        if (length <= 0) {
            return close(false);
        }
        const int result = ::mnl_cb_run(buffer.get(), static_cast<std::size_t>(length), 1, port, visit,
                                        const_cast<void*>(static_cast<const void*>(&visitor)));
        if (result == MNL_CB_STOP) {
            return close(true); // the dump's end
        }
        // The deadline is checked only between reads, so a call can run past `until` by one
        // batch's visits. E.g. with until = 120.0 and a batch whose visits end at uptime 120.3,
        // the call returns false after that batch has been visited.
        if (result == MNL_CB_ERROR || dispatch::uptimeNow() >= until) {
            return close(false);
        }
    }
}

bool ConntrackTable::markEnded(const FlowTuple& original) {
    // Puts endedConnectionMark into the host's field; the other bits of the mark stay as the
    // kernel has them.
    return setHostMark(original, endedConnectionMark);
}

bool ConntrackTable::markReceiverJudged(const FlowTuple& original) {
    // Clears the host's field to 0.
    return setHostMark(original, 0);
}

bool ConntrackTable::setHostMark(const FlowTuple& original, std::uint32_t value) {
    // The object carries only the tuple and the mark, so the update changes nothing else of the
    // entry.
    nf_conntrack* ct = marker != nullptr ? entryNamed(original) : nullptr;
    if (ct == nullptr) {
        return false;
    }
    ::nfct_set_attr_u32(ct, ATTR_MARK, value);
    // One socket-buffer-sized stack buffer holds the request and then the kernel's
    // acknowledgement.
    alignas(nlmsghdr) char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* header = ::mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK; // an update: without NLM_F_CREATE nothing is made
    // Each call gets a fresh sequence, so a late acknowledgement of an earlier, timed-out update
    // carries an older number, and mnl_cb_run rejects it instead of taking it for this one's.
    header->nlmsg_seq = ++sequence;
    auto* message = static_cast<nfgenmsg*>(::mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    message->nfgen_family = static_cast<std::uint8_t>(original.local.family);
    message->version = NFNETLINK_V0;
    // The object is destroyed whether or not building succeeded; the message already holds its
    // attributes.
    const bool built = ::nfct_nlmsg_build(header, ct) == 0;
    ::nfct_destroy(ct);
    if (!built) {
        return false;
    }
    // The kernel makes the mark (mark & ~mask) ^ value: the bits outside the host's field stay as they are.
    ::mnl_attr_put_u32(header, CTA_MARK_MASK, htonl(hostMarkBits));
    if (::mnl_socket_sendto(marker, header, header->nlmsg_len) < 0) {
        return false;
    }
    // Because of NLM_F_ACK, the kernel answers even on success, so a read that returns nothing
    // means a timeout or an error.
    const ssize_t length = ::mnl_socket_recvfrom(marker, buffer, sizeof buffer);
    // mnl_cb_run returns -1 for an error acknowledgement, such as no matching entry, and for a
    // sequence or port mismatch; each of these gives false.
    return length > 0 && ::mnl_cb_run(buffer, static_cast<std::size_t>(length), sequence,
                                       ::mnl_socket_get_portid(marker), nullptr, nullptr) >= 0;
}

bool ConntrackTable::forget(const FlowTuple& original) {
    // Destroys the entry named by its original tuple; the result is false when the handle or
    // object is missing or the kernel refuses the query.
    nf_conntrack* ct = handle != nullptr ? entryNamed(original) : nullptr;
    if (ct == nullptr) {
        return false;
    }
    const int result = ::nfct_query(handle, NFCT_Q_DESTROY, ct);
    ::nfct_destroy(ct);
    return result == 0;
}

} // namespace halvern::netfilter::kernel
