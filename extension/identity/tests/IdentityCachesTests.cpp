/*
 * Tests ExpiringIdentityCache's expiry and eviction rules and PendingIdentityResolutions' ticket
 * handling. The cache's insert takes the value first, then key, lifetime and current time, and its
 * reads take a key and time. An entry is dead once the time reaches its insertion time plus
 * lifetime. A full cache receiving a new key first drops every dead entry, then the least recently
 * read or stored one. The pending tests check that only the first flow to join for a token gets a
 * ticket, and that only that ticket releases the flows.
 */
#include "extension/identity/ExpiringIdentityCache.h"
#include "extension/identity/PendingIdentityResolutions.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvern {
namespace {

using Cache = ExpiringIdentityCache<std::string, int>;

TEST(ExpiringIdentityCache, WithoutCapacityStoresNothing) {
    // Zero and negative capacities must both hold nothing.
    for (const std::int64_t capacity : {0, -1}) {
        Cache cache(capacity);
        cache.insert(1, "a", 300, 0);
        EXPECT_EQ(cache.value("a", 0), std::nullopt);
        EXPECT_EQ(cache.size(), 0u);
    }
}

TEST(ExpiringIdentityCache, EntriesLiveUntilTheirExpiryHoweverOftenRead) {
    Cache cache(4);
    // "resolved" dies at 1300 and "failed" at 1002.
    cache.insert(1, "resolved", 300, 1000);
    cache.insert(2, "failed", 2, 1000);
    EXPECT_EQ(cache.value("failed", 1001.999), 2);
    EXPECT_EQ(cache.value("failed", 1002), std::nullopt); // exactly at expiry: dead and removed
    EXPECT_EQ(cache.size(), 1u);
    // Reading at 1299.5 does not extend the lifetime: the entry still dies at 1300.
    EXPECT_EQ(cache.value("resolved", 1299.5), 1);
    EXPECT_EQ(cache.value("resolved", 1300), std::nullopt);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(ExpiringIdentityCache, FullCacheDropsTheDeadBeforeEvictingTheLeastRecentlyUsed) {
    Cache cache(3);
    cache.insert(1, "a", 100, 0);
    // "b" lives only until 6.
    cache.insert(2, "b", 5, 1);
    cache.insert(3, "c", 100, 2);

    // Replacing a present key evicts nothing.
    cache.insert(30, "c", 100, 3);
    EXPECT_EQ(cache.size(), 3u);

    // "b" is dead at 10: it alone goes.
    cache.insert(4, "d", 100, 10);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.value("a", 11), 1);
    EXPECT_EQ(cache.value("c", 12), 30);
    EXPECT_EQ(cache.value("b", 12), std::nullopt);

    // All alive: the least recently read or stored goes. "a" was read at 11, "c" at 12, "d" stored at 10.
    cache.insert(5, "e", 100, 20);
    EXPECT_EQ(cache.value("d", 21), std::nullopt);
    EXPECT_EQ(cache.value("a", 21), 1);
    EXPECT_EQ(cache.value("c", 21), 30);
    EXPECT_EQ(cache.value("e", 21), 5);
    EXPECT_EQ(cache.size(), 3u);
}

TEST(ExpiringIdentityCache, ReadingProtectsAnEntryFromEviction) {
    Cache cache(2);
    cache.insert(1, "old", 100, 0);
    cache.insert(2, "new", 100, 1);
    EXPECT_EQ(cache.value("old", 2), 1);
    // "new", stored at 1, is now less recently used than "old", read at 2, so it is the one
    // evicted.
    cache.insert(3, "newest", 100, 3);
    EXPECT_EQ(cache.value("new", 4), std::nullopt);
    EXPECT_EQ(cache.value("old", 4), 1);
}

// Thousands of mixed inserts, replacements and reads against the plain rule, with short and long lifetimes
// so that a full cache meets dead entries, the least recently used and both: what stays, what goes and
// every value read must agree. A mirror kept from what the cache tells of forgotten keys holds what it holds.
TEST(ExpiringIdentityCache, ManyOperationsKeepTheRuleOfDeadFirstThenLeastRecentlyUsed) {
    // The plain rule the cache must match. Reading a dead key erases it. Inserting a new key into
    // a full map erases all dead entries, then, if still full, the one with the earliest access
    // time.
    struct Reference {
        struct Entry {
            int value;
            double expires;
            double accessed;
        };
        std::map<std::string, Entry> entries;
        std::size_t capacity;

        std::optional<int> value(const std::string& key, double now) {
            const auto found = entries.find(key);
            if (found == entries.end()) {
                return std::nullopt;
            }
            if (now < found->second.expires) {
                found->second.accessed = now;
                return found->second.value;
            }
            entries.erase(found);
            return std::nullopt;
        }
        void insert(int value, const std::string& key, double lifetime, double now) {
            if (!entries.contains(key) && entries.size() >= capacity) {
                // An entry is dead when now is not below its expiry, the same boundary the cache
                // tests above assert.
                std::erase_if(entries, [now](const auto& item) { return !(now < item.second.expires); });
                if (entries.size() >= capacity) {
                    entries.erase(
                        std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                            return a.second.accessed < b.second.accessed;
                        }));
                }
            }
            entries.insert_or_assign(key, Entry{value, now + lifetime, now});
        }
    };

    // 200 possible keys against a capacity of 64 keep the cache full for most of the run.
    Cache cache(64);
    Reference reference{{}, 64};
    std::map<std::string, int> mirror;
    // Every key the cache reports forgetting must be in the mirror. Erasing it there keeps the
    // mirror equal to what the cache holds, which is checked against the reference after every
    // step.
    cache.observeForgetting([&mirror](const std::string& key) { EXPECT_EQ(mirror.erase(key), 1u) << key; });
    const auto mirrorsReference = [&] {
        return std::equal(
            mirror.begin(), mirror.end(), reference.entries.begin(), reference.entries.end(),
            [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second.value; });
    };
    std::uint32_t seed = 12345;
    // A fixed-seed linear congruential generator makes every run identical; the low eight bits are
    // dropped before the modulus.
    const auto next = [&seed](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    double now = 0;
    for (int step = 0; step < 20000; ++step) {
        // Time advances 0.01 to 0.20 per step, so a 2-second entry dies within ten to two hundred
        // steps, while a 300-second one outlives most of the keys around it.
        now += 0.01 * (1 + next(20));
        const std::string key = std::to_string(next(200));
        // About a third of the steps read; the rest store the step number under the key.
        if (next(3) == 0) {
            ASSERT_EQ(cache.value(key, now), reference.value(key, now)) << "step " << step;
        } else {
            const double lifetime = next(2) == 0 ? 2.0 : 300.0;
            cache.insert(step, key, lifetime, now);
            reference.insert(step, key, lifetime, now);
            mirror[key] = step;
        }
        ASSERT_EQ(cache.size(), reference.entries.size()) << "step " << step;
        ASSERT_TRUE(mirrorsReference()) << "step " << step;
    }
    std::vector<std::string> kept;
    for (const auto& item : reference.entries) {
        kept.push_back(item.first);
    }
    // Reading each surviving key at the final time also removes those that died since their last
    // use.
    for (const auto& key : kept) {
        EXPECT_EQ(cache.value(key, now), reference.value(key, now)) << key;
    }
    // removeAll must report every remaining key as forgotten, emptying the mirror.
    cache.removeAll();
    EXPECT_TRUE(mirror.empty());
}

const TokenBytes tokenA(32, 0xA1);
const TokenBytes tokenB(32, 0xB2);

TEST(PendingIdentityResolutions, OneTicketPerTokenAndOnlyItReleasesTheFlows) {
    PendingIdentityResolutions<std::string> pending;
    const Uuid first = Uuid::random(), second = Uuid::random();

    // join takes a flow, its identifier and the token, and returns a ticket only to the first
    // joiner for that token.
    const auto ticket = pending.join("first flow", first, tokenA);
    ASSERT_TRUE(ticket);
    EXPECT_FALSE(pending.join("second flow", second, tokenA));
    // Joining again with an identifier already present replaces that flow, so two flows come back,
    // not three.
    EXPECT_FALSE(pending.join("second flow again", second, tokenA)); // same identifier replaces
    EXPECT_TRUE(pending.isCurrent(tokenA, *ticket));
    EXPECT_FALSE(pending.isCurrent(tokenB, *ticket));

    const Uuid stale = Uuid::random();
    // A ticket that is not the current one takes nothing and leaves the entry in place.
    EXPECT_EQ(pending.take(tokenA, stale), std::nullopt);
    EXPECT_TRUE(pending.isCurrent(tokenA, *ticket));

    auto flows = pending.take(tokenA, *ticket);
    ASSERT_TRUE(flows);
    // Sorted, so the check is of which flows come back, not their order.
    std::sort(flows->begin(), flows->end());
    EXPECT_EQ(*flows, (std::vector<std::string>{"first flow", "second flow again"}));

    // Taken once: the late completion finds nothing, and a new joining gets a new ticket.
    EXPECT_EQ(pending.take(tokenA, *ticket), std::nullopt);
    const auto renewed = pending.join("third flow", Uuid::random(), tokenA);
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, *ticket);
}

TEST(PendingIdentityResolutions, RemovingTheLastFlowEndsTheEntry) {
    PendingIdentityResolutions<std::string> pending;
    const Uuid first = Uuid::random(), second = Uuid::random();
    const auto ticket = pending.join("first", first, tokenB);
    pending.join("second", second, tokenB);

    // Removing one of two flows keeps the entry and its ticket current.
    pending.remove(first, tokenB);
    EXPECT_TRUE(pending.isCurrent(tokenB, *ticket));
    pending.remove(first, tokenA); // no entry: nothing
    // Removing the last flow ends the entry, so the ticket takes nothing and the count falls to
    // zero.
    pending.remove(second, tokenB);
    EXPECT_FALSE(pending.isCurrent(tokenB, *ticket));
    EXPECT_EQ(pending.take(tokenB, *ticket), std::nullopt);
    EXPECT_EQ(pending.size(), 0u);
}

} // namespace
} // namespace halvern
