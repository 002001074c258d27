#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstdint>
#include <optional>
#include <span>

namespace halvern::netfilter::kernel {

// The transport headers of an IPv4 or IPv6 packet. An ICMP echo's identifier stands for the port of the end
// that sent the request (the source port of a request, the destination port of a reply); the other port is 0.
// SCTP and DCCP have ports as UDP has; any other protocol has none (both 0).
struct PacketHeaders {
    std::uint8_t protocol = 0; // IPPROTO_TCP, _UDP, _UDPLITE, _ICMP, _ICMPV6, _SCTP, _DCCP or any other
    IpAddress source;
    IpAddress destination;
    std::uint16_t sourcePort = 0; // host byte order
    std::uint16_t destinationPort = 0;
    std::span<const std::uint8_t> payload; // the transport payload that was captured
};

// Reads the headers of a packet as the kernel hands it over (starting with its IP header). Nothing for
// ICMP other than echoes, a fragment after the first, a truncated or inconsistent header.
std::optional<PacketHeaders> parsePacketHeaders(std::span<const std::uint8_t> packet);

} // namespace halvern::netfilter::kernel
