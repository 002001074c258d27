#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstdint>
#include <optional>

namespace halvern::netfilter::kernel {

// What the kernel says of the socket at one end of a flow.
struct SocketFacts {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
    std::uint64_t cookie = 0;
    std::uint8_t state = 0; // TCP_* of netinet/tcp.h; a listener is TCP_LISTEN
};

// Socket diagnostics over netlink (NETLINK_SOCK_DIAG): the local socket of a flow by its exact addresses and
// ports, and its destruction: TCP (MPTCP subflows included), UDP and UDP-Lite; ping sockets have none. It
// sees the sockets of its own network namespace only. Used by one thread.
class SocketDiagnostics {
public:
    SocketDiagnostics();
    ~SocketDiagnostics();
    SocketDiagnostics(const SocketDiagnostics&) = delete;
    SocketDiagnostics& operator=(const SocketDiagnostics&) = delete;

    bool valid() const { return fd >= 0; }

    // The socket that owns the local end of the tuple: the connected socket, else (TCP) the listener that
    // will accept it, or (UDP) the socket bound to the local port.
    std::optional<SocketFacts> find(const FlowTuple& tuple);
    // Ends the socket with this cookie at the tuple's local end at once (SOCK_DESTROY): its owner sees the
    // connection aborted. Only that socket: without the cookie the kernel would take a listener on the local
    // port for a connection that has gone. False when there is no such socket (any more) or the kernel
    // refused.
    bool destroy(const FlowTuple& tuple, std::uint64_t cookie);

private:
    int fd = -1;
    std::uint32_t sequence = 0;
};

} // namespace halvern::netfilter::kernel
