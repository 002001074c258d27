/*
 * Tests `parseDnsAnswer` and `DnsNameCache`. The parser reads a DNS response, or one with a
 * two-byte TCP length in front, into its question's name and its address records. The cache maps
 * each user's addresses to the name most recently answered for them and drops the least recently
 * answered at `DnsNameCache::capacity`. Helpers build a response for example.com from whole answer
 * records, and each malformed case must parse to nothing. The cache tests check that a newer
 * answer wins for an address and that one user's answers never name another user's addresses.
 */
#include "platform/netfilter/kernel/DnsNameCache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace halvern::netfilter::kernel {
namespace {

using Bytes = std::vector<std::uint8_t>;

IpAddress address(const char* text) {
    IpAddress result;
    // The family is chosen by whether the text has a colon; the result of `inet_pton` is ignored.
    result.family = std::string_view(text).find(':') == std::string_view::npos ? AF_INET : AF_INET6;
    ::inet_pton(result.family, text, result.bytes.data());
    return result;
}

// A response to one question for example.com, with the answers given (each a whole record).
Bytes response(std::vector<Bytes> answers, std::uint16_t flags = 0x8180) {
    // Only the low byte of the answer count is set, so at most 255 records fit; the default flags
    // make a response, and the cases below pass others.
    Bytes message = {0x12, 0x34, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0, 1, 0,
                     static_cast<std::uint8_t>(answers.size()), 0, 0, 0, 0};
    // The labels are mixed case, and the test below expects "example.com", so the parser returns
    // the name in lower case.
    for (const std::string label : {"Example", "COM"}) {
        message.push_back(static_cast<std::uint8_t>(label.size()));
        message.insert(message.end(), label.begin(), label.end());
    }
    message.insert(message.end(), {0, 0, 1, 0, 1});
    for (const auto& answer : answers) {
        message.insert(message.end(), answer.begin(), answer.end());
    }
    return message;
}

// An answer record named by a pointer to the question's name.
Bytes record(std::uint16_t type, Bytes data, Bytes name = {0xc0, 12}) {
    Bytes bytes = name;
    // Type in big-endian order, class 1, a TTL, and a data length written only in its low byte.
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0,
                               60, 0, static_cast<std::uint8_t>(data.size())});
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

const Bytes v4 = {93, 184, 216, 34};
const Bytes v6 = {0x26, 0x06, 0x28, 0, 0x02, 0x20, 0, 1, 0x02, 0x48, 0x18, 0x93, 0x25, 0xc8, 0x19, 0x46};

TEST(DnsAnswer, ReadsTheQuestionsNameAndTheAddressRecordsOfAResponse) {
    // A CNAME record naming "www" plus a pointer to the question's name; it adds no address, so
    // only the type 1 and type 28 records follow into `addresses`.
    const Bytes cname = record(5, {3, 'w', 'w', 'w', 0xc0, 12});
    const auto answer = parseDnsAnswer(response({cname, record(1, v4), record(28, v6)}), false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->name, "example.com");
    ASSERT_EQ(answer->addresses.size(), 2u);
    EXPECT_EQ(answer->addresses[0], address("93.184.216.34"));
    EXPECT_EQ(answer->addresses[1], address("2606:2800:220:1:248:1893:25c8:1946"));

    Bytes overTcp = response({record(1, v4)});
    // The TCP length goes in two big-endian bytes, with only the low one set, so the message must
    // stay under 256 bytes.
    overTcp.insert(overTcp.begin(), {0, static_cast<std::uint8_t>(overTcp.size())});
    ASSERT_TRUE(parseDnsAnswer(overTcp, true));
    EXPECT_EQ(parseDnsAnswer(overTcp, true)->name, "example.com");
}

TEST(DnsAnswer, IgnoresEverythingThatIsNotAWellFormedAnswer) {
    const Bytes good = response({record(1, v4)});
    // Drops the last address byte.
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes loop = response({record(1, v4, {0xc0, 40})}); // a pointer forwards, to itself
    Bytes oddName = good;
    // Offset 13 is the first character of the first label, after its length byte at 12.
    oddName[13] = '/';
    Bytes manyAnswers = good;
    // Sets the answer count to 65 while one record follows.
    manyAnswers[7] = 65;
    Bytes tcpTooLong = good;
    // A length of 0x1000 bytes, far beyond what follows.
    tcpTooLong.insert(tcpTooLong.begin(), {0x10, 0});
    const std::vector<std::pair<const char*, std::pair<Bytes, bool>>> cases = {
        {"empty", {{}, false}},
        {"header only", {Bytes(good.begin(), good.begin() + 12), false}},
        {"truncated", {truncated, false}},
        {"a query", {response({record(1, v4)}, 0x0100), false}},
        {"an error", {response({record(1, v4)}, 0x8183), false}},
        {"a pointer that loops", {loop, false}},
        {"a name that is no host name", {oddName, false}},
        {"more answers than are read", {manyAnswers, false}},
        {"no address", {response({record(16, {3, 'a', 'b', 'c'})}), false}},
        {"an address of the wrong length", {response({record(1, {1, 2, 3})}), false}},
        {"a TCP length past the end", {tcpTooLong, true}},
    };
    for (const auto& [name, input] : cases) {
        EXPECT_FALSE(parseDnsAnswer(input.first, input.second)) << name;
    }
}

TEST(DnsNameCache, TheLatestAnswerNamesAnAddressAndTheLeastRecentlyAnsweredGoFirst) {
    constexpr std::uint32_t user = 1000;
    DnsNameCache cache;
    cache.record(user, {"first.example", {address("10.0.0.1"), address("10.0.0.2")}});
    cache.record(user, {"second.example", {address("10.0.0.2")}});
    EXPECT_EQ(cache.nameFor(user, address("10.0.0.1")), "first.example");
    EXPECT_EQ(cache.nameFor(user, address("10.0.0.2")), "second.example");
    EXPECT_FALSE(cache.nameFor(user, address("10.0.0.3")));

    // Each filler is a new IPv6 address built from `i`'s bytes, so `capacity` fresh answers push
    // out both earlier addresses.
    for (std::uint32_t i = 0; i < DnsNameCache::capacity; ++i) {
        IpAddress filler;
        filler.family = AF_INET6;
        std::memcpy(filler.bytes.data(), &i, sizeof i);
        cache.record(user, {"filler.example", {filler}});
    }
    EXPECT_EQ(cache.size(), DnsNameCache::capacity);
    EXPECT_FALSE(cache.nameFor(user, address("10.0.0.1")));
    EXPECT_FALSE(cache.nameFor(user, address("10.0.0.2")));
}

TEST(DnsNameCache, AUsersAnswersNameOnlyThatUsersConnections) {
    DnsNameCache cache;
    // The same address under two users, each with its own name; user 0 answered nothing and gets
    // nothing.
    cache.record(65534, {"bank.example.forged", {address("93.184.216.34")}});
    cache.record(1000, {"example.com", {address("93.184.216.34")}});
    EXPECT_EQ(cache.nameFor(1000, address("93.184.216.34")), "example.com");
    EXPECT_EQ(cache.nameFor(65534, address("93.184.216.34")), "bank.example.forged");
    EXPECT_FALSE(cache.nameFor(0, address("93.184.216.34"))) << "nobody else asked";
}

} // namespace
} // namespace halvern::netfilter::kernel
