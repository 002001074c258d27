/*
 * Checks `ActivityOrder` against brute force. A table of activity times is changed at random by
 * add, change, and erase, where erase moves the last activity into the freed position, and
 * `ActivityOrder` receives the same steps. Every 250 steps, `before(time)` must return exactly the
 * positions whose activity is below `time`, each once. `oldest(count)` must return `min(count,
 * size)` positions, none later than any position left out.
 */
#include "helper/daemon/ActivityOrder.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <vector>

namespace halvern::testing {
namespace {

// Activities near the edges of minutes, where dividing by 60 rounds, far from any, and equal to others.
double someActivity(std::mt19937_64& random) {
    // Cases: whole seconds within 600 of `base`; 1e-6 below a multiple of 60; the double just
    // below such a multiple; negative values half a second below a multiple of -60; 1e19, past the
    // largest signed 64-bit integer; and uniform reals.
    const double base = 1'741'608'000.0;
    switch (random() % 6) {
    case 0:
        return base + static_cast<double>(random() % 600);
    case 1:
        return base + 60.0 * static_cast<double>(random() % 10) - 1e-6;
    case 2:
        return std::nextafter(base + 60.0 * static_cast<double>(random() % 10), 0.0);
    case 3:
        return -60.0 * static_cast<double>(random() % 3) - 0.5;
    case 4:
        return 1e19;
    default:
        return base + std::uniform_real_distribution<double>(0, 600)(random);
    }
}

// A table whose last record takes the place of one removed, ordered by ActivityOrder, against a sort of all
// its activities.
TEST(ActivityOrder, FindsWhatASortOfEveryActivityFinds) {
    // A fixed seed makes every run, and so every failure, the same.
    std::mt19937_64 random(54);
    ActivityOrder order;
    std::vector<double> table;
    for (int step = 0; step < 30'000; ++step) {
        // Choices 0–3 add, 4–5 change and 6–7 erase, so about half the steps grow the table; an
        // empty table always adds.
        const auto choice = random() % 8;
        if (choice < 4 || table.empty()) {
            table.push_back(someActivity(random));
            order.add(table.back());
        } else if (choice < 6) {
            const auto position = static_cast<std::uint32_t>(random() % table.size());
            table[position] = someActivity(random);
            order.change(position, table[position]);
        } else {
            const auto position = static_cast<std::uint32_t>(random() % table.size());
            // The last activity takes the erased position, as `order.erase(position)` is expected
            // to mirror.
            table[position] = table.back();
            table.pop_back();
            order.erase(position);
        }
        ASSERT_EQ(order.size(), table.size());
        // Full checks run at steps 0, 250, …, 29,750: 120 of them.
        if (step % 250 != 0) {
            continue;
        }
        const double time = someActivity(random);
        std::set<std::uint32_t> expected;
        for (std::uint32_t position = 0; position < table.size(); ++position) {
            if (table[position] < time) {
                expected.insert(position);
            }
        }
        const auto before = order.before(time);
        EXPECT_EQ(std::set<std::uint32_t>(before.begin(), before.end()), expected) << step;
        // The set comparison would hide a position returned twice; comparing sizes catches that.
        EXPECT_EQ(before.size(), expected.size()) << "each once";

        // `count` ranges up to `size + 1`, so counts past the table's size test clamping.
        const auto count = static_cast<std::size_t>(random() % (table.size() + 2));
        const auto oldest = order.oldest(count);
        const std::set<std::uint32_t> taken(oldest.begin(), oldest.end());
        ASSERT_EQ(taken.size(), std::min(count, table.size())) << step;
        double latestTaken = -INFINITY;
        double earliestLeft = INFINITY;
        for (std::uint32_t position = 0; position < table.size(); ++position) {
            // Each position raises the latest taken or lowers the earliest left; when either group
            // is empty its infinity makes the check pass.
            auto& bound = taken.count(position) != 0 ? latestTaken : earliestLeft;
            bound = taken.count(position) != 0 ? std::max(bound, table[position])
                                               : std::min(bound, table[position]);
        }
        EXPECT_LE(latestTaken, earliestLeft) << "none left is older than one taken, at step " << step;
    }
}

} // namespace
} // namespace halvern::testing
