#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace halvern::netfilter::kernel {

// What the kernel says of the socket at one end of a flow.
struct SocketFacts {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
    std::uint64_t cookie = 0;
    std::uint8_t state = 0; // TCP_* of netinet/tcp.h; a listener is TCP_LISTEN
};

// The sockets of the host's network namespace, by the local end of a flow.
class SocketLookup {
public:
    virtual ~SocketLookup() = default;
    // The socket that owns the local end of the tuple: the connected socket, else (TCP) the listener that
    // will accept it, or (UDP) the socket bound to the local port. A socket bound to an interface
    // (SO_BINDTODEVICE) owns it only for packets by that interface: `interface`, the index of the one the
    // flow's packet went by (0: none named, and a socket bound to one is not found).
    virtual std::optional<SocketFacts> find(const FlowTuple& tuple, std::uint32_t interface = 0) = 0;
    // The TCP listener a new connection to the tuple's local end goes to, as the kernel chooses it (a
    // listener on the connection's own address before any on every address; an IPv6-only socket takes no IPv4
    // connection), when one alone can take it; nothing when none or several can (a group sharing the port, in
    // which the kernel picks one by the connection's addresses), or one bound to an interface could.
    virtual std::optional<SocketFacts> soleListener(const FlowTuple& tuple) = 0;
    // The one UDP (UDP-Lite) socket that could have sent a datagram from the tuple's local address and port
    // (bound to that address, or to every address), whatever peer it is connected to; nothing when none or
    // several could.
    virtual std::optional<SocketFacts> solePortSocket(const FlowTuple& tuple) = 0;
    // Ends the socket with this cookie at the tuple's local end at once: its owner sees the connection
    // aborted. False when there is no such socket (any more) or the kernel refused.
    virtual bool destroy(const FlowTuple& tuple, std::uint64_t cookie) = 0;
};

// Socket diagnostics over netlink (NETLINK_SOCK_DIAG): the local socket of a flow by its exact addresses and
// ports, and its destruction: TCP (MPTCP subflows included), UDP and UDP-Lite; ping sockets have none. It
// sees the sockets of its own network namespace only. Used by one thread.
class SocketDiagnostics : public SocketLookup {
public:
    SocketDiagnostics();
    ~SocketDiagnostics() override;
    SocketDiagnostics(const SocketDiagnostics&) = delete;
    SocketDiagnostics& operator=(const SocketDiagnostics&) = delete;

    bool valid() const { return fd >= 0; }
    // Lists every TCP, UDP and UDP-Lite socket of the namespace (each gets its cookie, if it had none); false when
    // the kernel's listing did not end whole.
    bool everySocket(const std::function<void(const SocketFacts&)>& visit = [](const SocketFacts&) {});

    // TCP, UDP and UDP-Lite only: nothing for other protocols.
    std::optional<SocketFacts> find(const FlowTuple& tuple, std::uint32_t interface = 0) override;
    std::optional<SocketFacts> soleListener(const FlowTuple& tuple) override;
    std::optional<SocketFacts> solePortSocket(const FlowTuple& tuple) override;
    // SOCK_DESTROY, naming the socket by its cookie: without it the kernel would take a listener on the local
    // port for a connection that has gone.
    bool destroy(const FlowTuple& tuple, std::uint64_t cookie) override;

private:
    int fd = -1;
    std::uint32_t sequence = 0;
};

} // namespace halvern::netfilter::kernel
