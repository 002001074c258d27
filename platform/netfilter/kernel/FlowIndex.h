#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvern::netfilter::kernel {

// Flows filed under a number (a socket's cookie, an echo identifier). Filing and removing one costs the same
// however many flows share its number: one socket may send to a hundred thousand destinations. (`Key` and
// `Hash` are other than a flow's only in the test that counts what a removal looks at.)
template <typename Number, typename Key = FlowKey, typename Hash = FlowKeyHash>
class FlowIndex {
public:
    void add(Number number, const Key& key) { filed[number].insert(key); }

    void remove(Number number, const Key& key) {
        const auto found = filed.find(number);
        if (found != filed.end() && found->second.erase(key) != 0 && found->second.empty()) {
            filed.erase(found);
        }
    }

    // A copy, so that the caller may remove them as it goes.
    std::vector<Key> flowsOf(Number number) const {
        const auto found = filed.find(number);
        return found == filed.end() ? std::vector<Key>{}
                                    : std::vector<Key>(found->second.begin(), found->second.end());
    }

    void clear() { filed.clear(); }

private:
    std::unordered_map<Number, std::unordered_set<Key, Hash>> filed;
};

} // namespace halvern::netfilter::kernel
