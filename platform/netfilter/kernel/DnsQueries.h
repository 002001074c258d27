#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace halvern::netfilter::kernel {

// The DNS questions this machine asked and that have had no answer yet: an answer names addresses only when it
// answers one of them, from the server and port it was sent to, to the port it came from, with its
// transaction id and its question; it then takes that question away. Bounded: the oldest questions go
// first, and none is kept longer than `lifetime`. Used by one thread.
class DnsQueries {
public:
    static constexpr std::size_t capacity = 4096;
    static constexpr double lifetime = 30.0; // seconds

    // `tuple` is the query's own: local is this machine's end; `user` owns the socket that asked.
    void asked(const FlowTuple& tuple, std::uint16_t id, const std::string& name, std::uint32_t user, double now);
    // The user who asked the question an answer arriving on `tuple` (local is this machine's end) answers;
    // nothing when it answers none. The question is then forgotten.
    std::optional<std::uint32_t> answered(const FlowTuple& tuple, std::uint16_t id, const std::string& name,
                                          double now);
    std::size_t size() const { return questions.size(); }

private:
    struct Key {
        FlowTuple tuple;
        std::uint16_t id = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct Question {
        std::string name;
        std::uint32_t user = 0;
        double asked = 0;
    };
    void forgetExpired(double now);

    std::unordered_map<Key, Question, KeyHash> questions;
    std::deque<std::pair<Key, double>> order; // oldest first
};

} // namespace halvern::netfilter::kernel
