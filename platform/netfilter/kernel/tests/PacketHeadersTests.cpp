/*
 * Exercises parsePacketHeaders on packets built byte by byte. Two helpers put an IPv4 or IPv6
 * header with fixed addresses in front of a transport part, and the tests check the protocol,
 * addresses, ports and payload read back. Echo identifiers stand in as ports, and SCTP and DCCP
 * give their first four bytes as ports. Any packet that cannot be read whole must give an empty
 * result.
 */
#include "platform/netfilter/kernel/PacketHeaders.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <tuple>

namespace halvern::netfilter::kernel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 0x45 is version 4 with a five-word (20-byte) header; `fragment` fills the flags and offset
// bytes. Total length and checksum stay zero, so the parser cannot rely on either.
Bytes ipv4(std::uint8_t protocol, Bytes transport, std::uint16_t fragment = 0) {
    Bytes packet = {0x45, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(fragment >> 8), static_cast<std::uint8_t>(fragment),
                    64, protocol, 0, 0, 10, 0, 0, 1, 93, 184, 216, 34};
    packet.insert(packet.end(), transport.begin(), transport.end());
    return packet;
}

// The fixed IPv6 header is 40 bytes, with the next-header byte at offset 6. The payload length
// stays zero.
Bytes ipv6(std::uint8_t next, Bytes rest) {
    Bytes packet(40, 0);
    packet[0] = 0x60;
    packet[6] = next;
    packet[23] = 1;  // source ::1
    packet[39] = 2;  // destination ::2
    packet.insert(packet.end(), rest.begin(), rest.end());
    return packet;
}

// Ports 0x9c40 = 40000 and 0x01bb = 443. 0x50 sets a data offset of 5 words (20 bytes), so nothing
// follows the header and the payload is empty.
const Bytes tcp = {0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x02, 0, 0, 0, 0, 0, 0};
// Ports 0x3039 and 0x0035 = 53. The length is 12: the 8-byte header plus the four bytes of "data".
const Bytes udp = {0x30, 0x39, 0x00, 0x35, 0, 12, 0, 0, 'd', 'a', 't', 'a'};

TEST(PacketHeaders, ReadsAddressesPortsAndPayloadOfTcpAndUdpOverBothFamilies) {
    const Bytes first = ipv4(IPPROTO_TCP, tcp);
    const auto v4 = parsePacketHeaders(first);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->protocol, IPPROTO_TCP);
    EXPECT_EQ(v4->source.text(), "10.0.0.1");
    EXPECT_EQ(v4->destination.text(), "93.184.216.34");
    EXPECT_EQ(v4->sourcePort, 40000);
    EXPECT_EQ(v4->destinationPort, 443);
    EXPECT_TRUE(v4->payload.empty());

    // A hop-by-hop options header before UDP.
    Bytes options = {IPPROTO_UDP, 0, 0, 0, 0, 0, 0, 0};
    options.insert(options.end(), udp.begin(), udp.end());
    const Bytes second = ipv6(0, options); // the payload is a view of the packet
    const auto v6 = parsePacketHeaders(second);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->protocol, IPPROTO_UDP);
    EXPECT_EQ(v6->source.text(), "::1");
    EXPECT_EQ(v6->destination.text(), "::2");
    EXPECT_EQ(v6->destinationPort, 53);
    EXPECT_EQ(std::string(v6->payload.begin(), v6->payload.end()), "data");
}

TEST(PacketHeaders, ReadsUdpLiteAndTheIdentifierOfAnEchoAsAPort) {
    const Bytes lite = ipv4(IPPROTO_UDPLITE, udp);
    const auto datagram = parsePacketHeaders(lite);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->protocol, IPPROTO_UDPLITE);
    EXPECT_EQ(datagram->destinationPort, 53);

    // Type 8 is an echo request; its identifier 0x1234 sits at bytes 4 and 5.
    const Bytes request = ipv4(IPPROTO_ICMP, {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p'});
    const auto echo = parsePacketHeaders(request);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->protocol, IPPROTO_ICMP);
    EXPECT_EQ(echo->sourcePort, 0x1234) << "the request's sender holds the identifier";
    EXPECT_EQ(echo->destinationPort, 0);

    // Type 129 is an echo reply, so the identifier is read as the destination port rather than the
    // source.
    const Bytes reply = ipv6(IPPROTO_ICMPV6, {129, 0, 0, 0, 0x12, 0x34, 0, 1});
    const auto answer = parsePacketHeaders(reply);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->sourcePort, 0);
    EXPECT_EQ(answer->destinationPort, 0x1234);
}

TEST(PacketHeaders, ReadsThePortsOfSctpAndDccpAndNoneOfOtherProtocols) {
    const Bytes common = {0x9c, 0x40, 0x0b, 0x59, 1, 2, 3, 4, 5, 6, 7, 8}; // ports 40000 and 2905
    const std::vector<std::tuple<const char*, Bytes, int, std::uint16_t, std::uint16_t>> cases = {
        {"SCTP", ipv4(IPPROTO_SCTP, common), IPPROTO_SCTP, 40000, 2905},
        {"DCCP over IPv6", ipv6(IPPROTO_DCCP, common), IPPROTO_DCCP, 40000, 2905},
        {"an unassigned protocol", ipv4(253, {1, 2, 3}), 253, 0, 0},
        {"one after an IPv6 options header", ipv6(60, {253, 0, 0, 0, 0, 0, 0, 0, 1}), 253, 0, 0},
    };
    for (const auto& [name, packet, protocol, source, destination] : cases) {
        const auto headers = parsePacketHeaders(packet);
        ASSERT_TRUE(headers) << name;
        EXPECT_EQ(headers->protocol, protocol) << name;
        EXPECT_EQ(headers->sourcePort, source) << name;
        EXPECT_EQ(headers->destinationPort, destination) << name;
    }
}

TEST(PacketHeaders, RefusesWhatItCannotReadWhole) {
    Bytes badLength = ipv4(IPPROTO_TCP, tcp);
    // IHL 4 means 16 bytes, which is less than the 20-byte fixed IPv4 header.
    badLength[0] = 0x44; // a header shorter than its fixed part
    // 0x0010 sets a nonzero fragment offset. The extension header's length byte of 8 means (8 + 1)
    // × 8 = 72 bytes, but only two bytes follow.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"another version", Bytes{0x50, 0, 0, 0}},
        {"a short IPv4 header", badLength},
        {"an ICMP message other than an echo", ipv4(IPPROTO_ICMP, tcp)},
        {"ICMPv6 over IPv4", ipv4(IPPROTO_ICMPV6, {128, 0, 0, 0, 0x12, 0x34, 0, 1})},
        {"a later fragment", ipv4(IPPROTO_TCP, tcp, 0x0010)},
        {"a truncated TCP header", ipv4(IPPROTO_TCP, Bytes(tcp.begin(), tcp.begin() + 12))},
        {"a truncated SCTP header", ipv4(IPPROTO_SCTP, Bytes(tcp.begin(), tcp.begin() + 8))},
        {"a truncated IPv6 header", Bytes(20, 0x60)},
        {"an IPv6 extension header past the end", ipv6(60, {IPPROTO_TCP, 8})},
    };
    for (const auto& [name, packet] : cases) {
        EXPECT_FALSE(parsePacketHeaders(packet)) << name;
    }
}

} // namespace
} // namespace halvern::netfilter::kernel
