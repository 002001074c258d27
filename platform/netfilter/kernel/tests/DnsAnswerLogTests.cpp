/*
 * Checks that `DnsAnswerLog` names an address in a `DnsNameCache` only from a response to a query
 * it took earlier. The response must match that query on transaction id, question, server and
 * client port, and come within `DnsQueries::lifetime`. It also checks that only one response is
 * used per query. `take` gets the packet, the user of its socket (or none) and a time. Helpers
 * build IPv4 UDP packets by hand, so each case changes exactly one field of the matching answer.
 */
#include "platform/netfilter/kernel/DnsAnswerLog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace halvern::netfilter::kernel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// IPv4 only; the result of `inet_pton` is ignored, so the text must be a valid dotted quad.
IpAddress address(const char* text) {
    IpAddress result;
    result.family = AF_INET;
    ::inet_pton(AF_INET, text, result.bytes.data());
    return result;
}

// A DNS message for one A question, with one answer when it is a response.
Bytes dns(std::uint16_t id, const std::string& name, bool response) {
    // Twelve header bytes: the id in big-endian order, flags that differ for a query and a
    // response, one question, and one answer only for a response.
    Bytes message = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                     static_cast<std::uint8_t>(response ? 0x81 : 0x01), static_cast<std::uint8_t>(response ? 0x80 : 0),
                     0, 1, 0, static_cast<std::uint8_t>(response ? 1 : 0), 0, 0, 0, 0};
    std::size_t start = 0;
    // One length-prefixed label per dot-separated part: for "example.com", start 0 to end 7 pushes
    // 7 and "example", then 8 to 11 pushes 3 and "com", and start 12 ends the loop.
    while (start <= name.size()) {
        const auto end = std::min(name.find('.', start), name.size());
        message.push_back(static_cast<std::uint8_t>(end - start));
        message.insert(message.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                       name.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + 1;
    }
    // The zero ends the name, followed by the question's type and class.
    message.insert(message.end(), {0, 0, 1, 0, 1});
    if (response) {
        // The answer names the question by a compression pointer to offset 12, just past the
        // header, then gives type, class, TTL, a data length of 4 and four address bytes.
        message.insert(message.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 216, 34});
    }
    return message;
}

// An IPv4 UDP packet carrying the message.
Bytes udp(const char* source, std::uint16_t sourcePort, const char* destination, std::uint16_t destinationPort,
          const Bytes& message) {
    // Twelve bytes of a 20-byte header; the two 4-byte addresses that follow complete it, and the
    // length and checksum fields stay zero.
    Bytes packet = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, IPPROTO_UDP, 0, 0};
    for (const char* text : {source, destination}) {
        const auto bytes = address(text).bytes;
        packet.insert(packet.end(), bytes.begin(), bytes.begin() + 4);
    }
    // UDP length is the 8-byte header plus the message; the checksum is left zero.
    const auto length = static_cast<std::uint16_t>(8 + message.size());
    packet.insert(packet.end(), {static_cast<std::uint8_t>(sourcePort >> 8), static_cast<std::uint8_t>(sourcePort),
                                 static_cast<std::uint8_t>(destinationPort >> 8),
                                 static_cast<std::uint8_t>(destinationPort), static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length), 0, 0});
    packet.insert(packet.end(), message.begin(), message.end());
    return packet;
}

TEST(DnsAnswerLog, NamesAnAddressOnlyByTheAnswerToAQueryThisMachineSent) {
    const Bytes query = udp("10.0.0.1", 40000, "10.0.0.53", 53, dns(0x1234, "example.com", false));
    const Bytes answer = udp("10.0.0.53", 53, "10.0.0.1", 40000, dns(0x1234, "example.com", true));
    // `asked` says whether the query is taken first; `named` is the expected outcome.
    struct Case {
        const char* name;
        bool asked;
        Bytes answer;
        bool named;
    };
    const Case cases[] = {
        {"the answer to the query", true, answer, true},
        {"an answer nobody asked for", false, answer, false},
        {"another transaction id", true, udp("10.0.0.53", 53, "10.0.0.1", 40000, dns(0x1235, "example.com", true)),
         false},
        {"from another server", true, udp("10.0.0.54", 53, "10.0.0.1", 40000, dns(0x1234, "example.com", true)),
         false},
        {"to another port", true, udp("10.0.0.53", 53, "10.0.0.1", 40001, dns(0x1234, "example.com", true)), false},
        {"another question", true, udp("10.0.0.53", 53, "10.0.0.1", 40000, dns(0x1234, "example.org", true)),
         false},
    };
    constexpr std::uint32_t user = 1000;
    for (const auto& c : cases) {
        // A fresh cache and log for each case, so no case sees another's query.
        DnsNameCache cache;
        DnsAnswerLog log(cache);
        if (c.asked) {
            log.take(query, user, 1);
        }
        // The answer comes with no user and a later time, 2.
        log.take(c.answer, std::nullopt, 2);
        // Looked up under the user who sent the query.
        EXPECT_EQ(cache.nameFor(user, address("93.184.216.34")).has_value(), c.named) << c.name;
    }

    // A query is answered once: a second answer to it (a forgery racing the real one) names nothing.
    DnsNameCache cache;
    DnsAnswerLog log(cache);
    log.take(query, user, 1);
    log.take(answer, std::nullopt, 2);
    // A third, identical answer to the same query.
    log.take(udp("10.0.0.53", 53, "10.0.0.1", 40000, dns(0x1234, "example.com", true)), std::nullopt, 2);
    EXPECT_EQ(log.answerCount(), 1u);
    // And a question is forgotten once it is old.
    DnsNameCache later;
    DnsAnswerLog slow(later);
    slow.take(query, user, 1);
    // Time 1 + lifetime + 1 is one past the query's lifetime, measured from its time of 1.
    slow.take(answer, std::nullopt, 1 + DnsQueries::lifetime + 1);
    EXPECT_FALSE(later.nameFor(user, address("93.184.216.34")));
}

TEST(DnsAnswerLog, TheAnswerNamesTheAddressForTheUserWhoAsked) {
    const Bytes query = udp("10.0.0.1", 40000, "10.0.0.53", 53, dns(0x1234, "example.com", false));
    const Bytes answer = udp("10.0.0.53", 53, "10.0.0.1", 40000, dns(0x1234, "example.com", true));
    DnsNameCache cache;
    DnsAnswerLog log(cache);
    log.take(query, 65534, 1);
    // The user given with the answer plays no part in the naming.
    log.take(answer, 1000, 2); // whoever the answer's own packet says it is for
    EXPECT_EQ(cache.nameFor(65534, address("93.184.216.34")), "example.com");
    EXPECT_FALSE(cache.nameFor(1000, address("93.184.216.34")));
}

} // namespace
} // namespace halvern::netfilter::kernel
