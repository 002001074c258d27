/*
 * Reads the addresses, ports and payload of a packet that begins with its IP header. It takes the
 * IPv4 or IPv6 header first, skips IPv6 extension headers, then reads the transport header that
 * the last next-header value names. It refuses non-first fragments, truncated headers and ICMP
 * other than echoes. The payload span points into the caller's packet, so it must not outlive that
 * buffer.
 */
#include "platform/netfilter/kernel/PacketHeaders.h"

#include <netinet/in.h>

namespace halvern::netfilter::kernel {
namespace {

// ICMP and ICMPv6 type values of echo replies and requests; any other ICMP type yields nothing.
constexpr std::uint8_t icmpEchoReply = 0;
constexpr std::uint8_t icmpEchoRequest = 8;
constexpr std::uint8_t icmp6EchoRequest = 128;
constexpr std::uint8_t icmp6EchoReply = 129;

// Big-endian (network order): bytes 0x1d 0x2e give 0x1d2e. The caller has checked that both bytes
// lie inside the packet.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

} // namespace

std::optional<PacketHeaders> parsePacketHeaders(std::span<const std::uint8_t> packet) {
    if (packet.empty()) {
        return std::nullopt;
    }
    PacketHeaders headers;
    std::size_t offset = 0;
    std::uint8_t next = 0;
    const int version = packet[0] >> 4;
    if (version == 4) {
        // The header length is counted in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20
        // bytes, and options make it longer.
        const std::size_t headerLength = (packet[0] & 0x0f) * 4u;
        if (headerLength < 20 || packet.size() < headerLength) {
            return std::nullopt;
        }
        // Only a first fragment carries the transport header.
        if ((read16(packet, 6) & 0x1fff) != 0) {
            return std::nullopt;
        }
        // The protocol is at byte 9 and the addresses are at bytes 12 and 16. Only the fragment
        // offset is tested, so a first fragment with more-fragments set still parses.
        next = packet[9];
        headers.source.family = AF_INET;
        headers.destination.family = AF_INET;
        std::copy_n(packet.begin() + 12, 4, headers.source.bytes.begin());
        std::copy_n(packet.begin() + 16, 4, headers.destination.bytes.begin());
        offset = headerLength;
    } else if (version == 6) {
        if (packet.size() < 40) {
            return std::nullopt;
        }
        next = packet[6];
        headers.source.family = AF_INET6;
        headers.destination.family = AF_INET6;
        std::copy_n(packet.begin() + 8, 16, headers.source.bytes.begin());
        std::copy_n(packet.begin() + 24, 16, headers.destination.bytes.begin());
        offset = 40;
        // Extension headers before the transport header; a bounded number of them.
        for (int hops = 0; hops < 8; ++hops) {
            if (next == 0 || next == 43 || next == 60) { // hop-by-hop, routing, destination options
                if (packet.size() < offset + 8) {
                    return std::nullopt;
                }
                const std::uint8_t following = packet[offset];
                // The length byte counts 8-byte units beyond the first eight: a value of 2 skips
                // 24 bytes. The transport branches below then check the size against the new
                // offset.
                offset += (packet[offset + 1] + 1u) * 8u;
                next = following;
            } else if (next == 44) { // fragment: only the first carries the transport header
                // The fragment offset is the top 13 bits of bytes 2–3; a nonzero offset means a
                // later fragment.
                if (packet.size() < offset + 8 || (read16(packet, offset + 2) & 0xfff8) != 0) {
                    return std::nullopt;
                }
                next = packet[offset];
                offset += 8;
            } else {
                // After eight extension headers, whatever `next` still names is taken as the
                // protocol.
                break;
            }
        }
    } else {
        return std::nullopt;
    }
    if (next == IPPROTO_TCP) {
        if (packet.size() < offset + 20) {
            return std::nullopt;
        }
        // The data offset is the top nibble, in words: 0x50 gives 20. The payload stays empty when
        // the header fills the packet.
        const std::size_t dataOffset = (packet[offset + 12] >> 4) * 4u;
        if (dataOffset < 20) {
            return std::nullopt;
        }
        headers.sourcePort = read16(packet, offset);
        headers.destinationPort = read16(packet, offset + 2);
        headers.payload = packet.size() > offset + dataOffset ? packet.subspan(offset + dataOffset)
                                                              : std::span<const std::uint8_t>();
    } else if (next == IPPROTO_UDP || next == IPPROTO_UDPLITE) {
        if (packet.size() < offset + 8) {
            return std::nullopt;
        }
        headers.sourcePort = read16(packet, offset);
        headers.destinationPort = read16(packet, offset + 2);
        headers.payload = packet.subspan(offset + 8);
    } else if (next == IPPROTO_ICMP || next == IPPROTO_ICMPV6) {
        // Only echo requests and replies: their identifier is the ping socket's, and stands for a port.
        if (packet.size() < offset + 8 || (next == IPPROTO_ICMP) != (version == 4)) {
            return std::nullopt;
        }
        const std::uint8_t type = packet[offset];
        const bool request = type == (next == IPPROTO_ICMP ? icmpEchoRequest : icmp6EchoRequest);
        const bool reply = type == (next == IPPROTO_ICMP ? icmpEchoReply : icmp6EchoReply);
        if (!request && !reply) {
            return std::nullopt;
        }
        const std::uint16_t identifier = read16(packet, offset + 4);
        // An identifier of 0x1234 gives sourcePort 0x1234 in a request and destinationPort 0x1234
        // in its reply, so both directions name the pinging socket's end.
        headers.sourcePort = request ? identifier : 0;
        headers.destinationPort = request ? 0 : identifier;
        headers.payload = packet.subspan(offset + 8);
    } else if (next == IPPROTO_SCTP || next == IPPROTO_DCCP) {
        // Both start with the source and destination ports.
        if (packet.size() < offset + 12) {
            return std::nullopt;
        }
        headers.sourcePort = read16(packet, offset);
        headers.destinationPort = read16(packet, offset + 2);
        headers.payload = packet.subspan(offset + 12);
    } else {
        // Any other protocol: its flows are told apart by their addresses alone.
        headers.payload = packet.subspan(offset);
    }
    // Set for every packet accepted; for an unrecognised protocol it is the raw next-header
    // number.
    headers.protocol = next;
    return headers;
}

} // namespace halvern::netfilter::kernel
