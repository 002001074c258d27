#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvern::netfilter::kernel {

// Flows filed under a number (a socket's cookie, an echo identifier). Filing and removing one costs the same
// however many flows share its number: one socket may send to a hundred thousand destinations.
template <typename Number>
class FlowIndex {
public:
    void add(Number number, const FlowKey& key) { filed[number].insert(key); }

    void remove(Number number, const FlowKey& key) {
        const auto found = filed.find(number);
        if (found != filed.end() && found->second.erase(key) != 0 && found->second.empty()) {
            filed.erase(found);
        }
    }

    // A copy, so that the caller may remove them as it goes.
    std::vector<FlowKey> flowsOf(Number number) const {
        const auto found = filed.find(number);
        return found == filed.end() ? std::vector<FlowKey>{}
                                    : std::vector<FlowKey>(found->second.begin(), found->second.end());
    }

    void clear() { filed.clear(); }

private:
    std::unordered_map<Number, std::unordered_set<FlowKey, FlowKeyHash>> filed;
};

} // namespace halvern::netfilter::kernel
