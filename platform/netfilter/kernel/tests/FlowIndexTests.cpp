#include "platform/netfilter/kernel/FlowIndex.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>

namespace halvern::netfilter::kernel {
namespace {

// A key that counts every look an index takes at it: each hash and each comparison, which is all an index can
// do to find it.
struct CountedKey {
    std::uint32_t value = 0;
    static inline std::size_t looks = 0;
    friend bool operator==(const CountedKey& left, const CountedKey& right) {
        ++looks;
        return left.value == right.value;
    }
};

struct CountedKeyHash {
    std::size_t operator()(const CountedKey& key) const {
        ++CountedKey::looks;
        return std::hash<std::uint32_t>{}(key.value);
    }
};

// One socket sent to thousands of destinations: removing each of its flows looks at as few keys with 4,096
// flows under its number as with 64, so that ending them all costs in proportion to their number.
TEST(FlowIndex, RemovingAFlowLooksAtAsFewKeysHoweverManyShareItsNumber) {
    double looksPerRemoval[2] = {};
    for (const std::uint32_t count : {64u, 4'096u}) {
        FlowIndex<std::uint64_t, CountedKey, CountedKeyHash> index;
        for (std::uint32_t value = 0; value < count; ++value) {
            index.add(1, {value});
            index.add(2, {value});
        }
        CountedKey::looks = 0;
        // In an order of their own (count is a power of two, 97 odd), neither the first filed first nor the
        // last.
        for (std::uint32_t step = 0; step < count; ++step) {
            index.remove(1, {(step * 97) % count});
        }
        looksPerRemoval[count == 4'096u] = static_cast<double>(CountedKey::looks) / count;
        EXPECT_TRUE(index.flowsOf(1).empty()) << count;
        EXPECT_EQ(index.flowsOf(2).size(), count) << count << ": another number's flows stay";
    }
    EXPECT_LE(looksPerRemoval[1], 2 * looksPerRemoval[0])
        << looksPerRemoval[0] << " looks a removal with 64 flows under the number, " << looksPerRemoval[1]
        << " with 4,096";
}

} // namespace
} // namespace halvern::netfilter::kernel
