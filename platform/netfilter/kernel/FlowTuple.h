#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace halvern::netfilter::kernel {

// An IPv4 or IPv6 address in network byte order; an IPv4 address uses the first four bytes.
struct IpAddress {
    int family = 0; // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};

    std::string text() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The addresses and ports of one connection as this machine sees it: its local end and its remote end.
struct FlowTuple {
    std::uint8_t protocol = 0; // IPPROTO_TCP, _UDP, _UDPLITE, _ICMP or _ICMPV6 (an echo's identifier is a port)
    IpAddress local;
    IpAddress remote;
    std::uint16_t localPort = 0; // host byte order
    std::uint16_t remotePort = 0;

    friend bool operator==(const FlowTuple&, const FlowTuple&) = default;
};

// A flow as the filter sees it: a tuple and which way it was opened (a loopback connection is two flows,
// the client's outbound one and the listener's inbound one).
struct FlowKey {
    FlowTuple tuple;
    bool inbound = false;

    friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
    std::size_t operator()(const FlowKey& key) const noexcept {
        // FNV-1a over the fields; the tables are bounded, so collisions cost time, never correctness.
        std::uint64_t hash = 1469598103934665603ULL;
        const auto mix = [&](const void* data, std::size_t size) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            for (std::size_t i = 0; i < size; ++i) {
                hash = (hash ^ bytes[i]) * 1099511628211ULL;
            }
        };
        const FlowTuple& t = key.tuple;
        mix(&t.protocol, 1);
        mix(&t.local.family, sizeof t.local.family);
        mix(t.local.bytes.data(), t.local.bytes.size());
        mix(t.remote.bytes.data(), t.remote.bytes.size());
        mix(&t.localPort, 2);
        mix(&t.remotePort, 2);
        mix(&key.inbound, 1);
        return static_cast<std::size_t>(hash);
    }
};

} // namespace halvern::netfilter::kernel
