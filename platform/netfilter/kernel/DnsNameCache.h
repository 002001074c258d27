#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstddef>
#include <cstdint>
#include <climits>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvern::netfilter::kernel {

// The name asked for in a DNS answer and the addresses the answer gave for it.
struct DnsAnswer {
    std::string name; // lower case, without the final dot
    std::vector<IpAddress> addresses;
    std::uint16_t id = 0; // the transaction id
};

// A DNS query's transaction id and its one question's name.
struct DnsQuestion {
    std::uint16_t id = 0;
    std::string name;
};

// Reads a DNS response message (RFC 1035): its one question's name and its A and AAAA records. Nothing for
// anything else or anything malformed: compression loops, lengths past the end, names that are not host
// names. `overTcp` messages start with their two-byte length.
std::optional<DnsAnswer> parseDnsAnswer(std::span<const std::uint8_t> message, bool overTcp);
// Reads a DNS query message with one question; nothing for anything else.
std::optional<DnsQuestion> parseDnsQuestion(std::span<const std::uint8_t> message, bool overTcp);

// Which name each remote address was last given for, in the DNS answers to the questions each user asked:
// a user's flows are named only by the answers to that user's questions, so that no user can name another's
// connections. Bounded: the least recently answered address goes first. Used by one thread.
class DnsNameCache {
public:
    static constexpr std::size_t capacity = 8192;
    // The user of a question whose socket the kernel did not name.
    static constexpr std::uint32_t unknownUser = UINT32_MAX;

    void record(std::uint32_t user, const DnsAnswer& answer);
    std::optional<std::string> nameFor(std::uint32_t user, const IpAddress& address) const;
    std::size_t size() const { return names.size(); }

private:
    struct Key {
        std::uint32_t user = 0;
        IpAddress address;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    using Order = std::list<Key>;
    struct Entry {
        std::string name;
        Order::iterator position;
    };

    Order order; // most recently answered first
    std::unordered_map<Key, Entry, KeyHash> names;
};

} // namespace halvern::netfilter::kernel
