#include "helper/daemon/FlatIndex.h"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace halvern {
namespace {

// Items in a vector indexed by a deliberately poor hash, so that probes collide and wrap: the
// index must find every item after any mix of insertions, removals and moves.
TEST(FlatIndex, FindsEveryItemThroughCollisionsRemovalsAndMoves) {
    std::vector<int> items;
    FlatIndex index;
    auto hashOf = [](int value) {
        return static_cast<std::uint64_t>(value % 7) * 0x9e3779b97f4a7c15ULL + (value % 3);
    };
    auto find = [&](int value) {
        return index.find(hashOf(value), [&](std::uint32_t position) { return items[position] == value; });
    };
    std::mt19937 random(7);
    std::map<int, bool> present;
    for (int step = 0; step < 20'000; ++step) {
        const int value = static_cast<int>(random() % 500);
        if (const auto found = find(value)) {
            // Remove it: the last item takes its place.
            const auto last = static_cast<std::uint32_t>(items.size() - 1);
            index.erase(hashOf(value), *found);
            if (*found != last) {
                index.move(hashOf(items[last]), last, *found);
                items[*found] = items[last];
            }
            items.pop_back();
            present[value] = false;
        } else {
            index.insert(hashOf(value), static_cast<std::uint32_t>(items.size()));
            items.push_back(value);
            present[value] = true;
        }
        if (step % 997 == 0) {
            for (const auto& [v, in] : present) {
                const auto found = find(v);
                ASSERT_EQ(found.has_value(), in) << v;
                if (found) {
                    ASSERT_EQ(items[*found], v);
                }
            }
            ASSERT_EQ(index.size(), items.size());
        }
    }
}

} // namespace
} // namespace halvern
