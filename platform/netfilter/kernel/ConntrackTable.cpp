#include "platform/netfilter/kernel/ConntrackTable.h"

#include "platform/netfilter/kernel/KernelRules.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>
#include <netinet/in.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

// Reads one dumped entry for the visitor that `context` points to.
int visit(nf_conntrack_msg_type, nf_conntrack* ct, void* context) {
    const auto& visitor = *static_cast<const std::function<void(const ConntrackEntry&)>*>(context);
    ConntrackEntry entry;
    FlowTuple& tuple = entry.original;
    tuple.protocol = ::nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO);
    const bool echo = tuple.protocol == IPPROTO_ICMP || tuple.protocol == IPPROTO_ICMPV6;
    if (tuple.protocol != IPPROTO_TCP && tuple.protocol != IPPROTO_UDP && tuple.protocol != IPPROTO_UDPLITE &&
        !echo) {
        return NFCT_CB_CONTINUE;
    }
    const std::uint8_t family = ::nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO);
    if (family == AF_INET) {
        tuple.local.family = tuple.remote.family = AF_INET;
        const std::uint32_t source = ::nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_SRC);
        const std::uint32_t destination = ::nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_DST);
        std::memcpy(tuple.local.bytes.data(), &source, 4);
        std::memcpy(tuple.remote.bytes.data(), &destination, 4);
    } else if (family == AF_INET6) {
        tuple.local.family = tuple.remote.family = AF_INET6;
        std::memcpy(tuple.local.bytes.data(), ::nfct_get_attr(ct, ATTR_ORIG_IPV6_SRC), 16);
        std::memcpy(tuple.remote.bytes.data(), ::nfct_get_attr(ct, ATTR_ORIG_IPV6_DST), 16);
    } else {
        return NFCT_CB_CONTINUE;
    }
    if (echo) {
        tuple.localPort = ntohs(::nfct_get_attr_u16(ct, ATTR_ICMP_ID));
    } else {
        tuple.localPort = ntohs(::nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC));
        tuple.remotePort = ntohs(::nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
    }
    if (::nfct_attr_is_set(ct, ATTR_ORIG_COUNTER_BYTES) > 0) {
        entry.originalBytes = ::nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_BYTES);
        entry.replyBytes = ::nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_BYTES);
    }
    if (tuple.protocol == IPPROTO_TCP && ::nfct_attr_is_set(ct, ATTR_TCP_STATE) > 0) {
        entry.tcpState = ::nfct_get_attr_u8(ct, ATTR_TCP_STATE);
    }
    visitor(entry);
    return NFCT_CB_CONTINUE;
}

} // namespace

ConntrackTable::ConntrackTable() {
    handle = ::nfct_open(CONNTRACK, 0);
    if (handle != nullptr) {
        const int fd = ::nfct_fd(handle);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        const int buffer = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    }
}

ConntrackTable::~ConntrackTable() {
    if (handle != nullptr) {
        ::nfct_close(handle);
    }
}

bool ConntrackTable::enableAccounting() {
    const int fd = ::open("/proc/sys/net/netfilter/nf_conntrack_acct", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, "1\n", 2) == 2;
    ::close(fd);
    return written;
}

bool ConntrackTable::dump(const std::function<void(const ConntrackEntry&)>& visitor) {
    if (handle == nullptr) {
        return false;
    }
    ::nfct_callback_register(handle, NFCT_T_ALL, &visit, const_cast<void*>(static_cast<const void*>(&visitor)));
    std::uint32_t family = AF_UNSPEC;
    const int result = ::nfct_query(handle, NFCT_Q_DUMP, &family);
    ::nfct_callback_unregister(handle);
    return result == 0;
}

namespace {

// A conntrack object naming the connection by its original tuple; null when none can be made.
nf_conntrack* entryNamed(const FlowTuple& original) {
    nf_conntrack* ct = ::nfct_new();
    if (ct == nullptr) {
        return nullptr;
    }
    ::nfct_set_attr_u8(ct, ATTR_ORIG_L3PROTO, static_cast<std::uint8_t>(original.local.family));
    if (original.local.family == AF_INET) {
        std::uint32_t source = 0;
        std::uint32_t destination = 0;
        std::memcpy(&source, original.local.bytes.data(), 4);
        std::memcpy(&destination, original.remote.bytes.data(), 4);
        ::nfct_set_attr_u32(ct, ATTR_ORIG_IPV4_SRC, source);
        ::nfct_set_attr_u32(ct, ATTR_ORIG_IPV4_DST, destination);
    } else {
        ::nfct_set_attr(ct, ATTR_ORIG_IPV6_SRC, original.local.bytes.data());
        ::nfct_set_attr(ct, ATTR_ORIG_IPV6_DST, original.remote.bytes.data());
    }
    ::nfct_set_attr_u8(ct, ATTR_ORIG_L4PROTO, original.protocol);
    if (original.protocol == IPPROTO_ICMP || original.protocol == IPPROTO_ICMPV6) {
        // An echo connection, by the request that opened it.
        ::nfct_set_attr_u8(ct, ATTR_ICMP_TYPE, original.protocol == IPPROTO_ICMP ? 8 : 128);
        ::nfct_set_attr_u8(ct, ATTR_ICMP_CODE, 0);
        ::nfct_set_attr_u16(ct, ATTR_ICMP_ID, htons(original.localPort));
        return ct;
    }
    ::nfct_set_attr_u16(ct, ATTR_ORIG_PORT_SRC, htons(original.localPort));
    ::nfct_set_attr_u16(ct, ATTR_ORIG_PORT_DST, htons(original.remotePort));
    return ct;
}

} // namespace

bool ConntrackTable::find(const FlowTuple& original, const std::function<void(const ConntrackEntry&)>& visitor) {
    nf_conntrack* ct = handle != nullptr ? entryNamed(original) : nullptr;
    if (ct == nullptr) {
        return false;
    }
    ::nfct_callback_register(handle, NFCT_T_ALL, &visit, const_cast<void*>(static_cast<const void*>(&visitor)));
    const int result = ::nfct_query(handle, NFCT_Q_GET, ct);
    const int error = errno;
    ::nfct_callback_unregister(handle);
    ::nfct_destroy(ct);
    return result == 0 || error == ENOENT;
}

bool ConntrackTable::markEnded(const FlowTuple& original) {
    nf_conntrack* ct = handle != nullptr ? entryNamed(original) : nullptr;
    if (ct == nullptr) {
        return false;
    }
    // The mark of another tool stays: the connection's mark is read first and only the host's bit added.
    std::optional<std::uint32_t> mark;
    ::nfct_callback_register(
        handle, NFCT_T_ALL,
        [](nf_conntrack_msg_type, nf_conntrack* found, void* data) -> int {
            *static_cast<std::optional<std::uint32_t>*>(data) = ::nfct_get_attr_u32(found, ATTR_MARK);
            return NFCT_CB_CONTINUE;
        },
        &mark);
    const int read = ::nfct_query(handle, NFCT_Q_GET, ct);
    ::nfct_callback_unregister(handle);
    if (read != 0 || !mark) {
        ::nfct_destroy(ct);
        return false;
    }
    ::nfct_set_attr_u32(ct, ATTR_MARK, *mark | endedConnectionMark);
    const int result = ::nfct_query(handle, NFCT_Q_UPDATE, ct);
    ::nfct_destroy(ct);
    return result == 0;
}

bool ConntrackTable::forget(const FlowTuple& original) {
    nf_conntrack* ct = handle != nullptr ? entryNamed(original) : nullptr;
    if (ct == nullptr) {
        return false;
    }
    const int result = ::nfct_query(handle, NFCT_Q_DESTROY, ct);
    ::nfct_destroy(ct);
    return result == 0;
}

} // namespace halvern::netfilter::kernel
