#include "extension/provider/IdentityLookupLanes.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>

namespace halvern {
namespace {

using namespace std::chrono_literals;

TokenBytes token(std::uint8_t pid) {
    return TokenBytes(32, pid);
}

// Lookups that record that they began and then wait until the test releases them.
class HeldLookups {
public:
    dispatch::Block lookup(int name) {
        return [this, name] {
            std::unique_lock lock(mutex);
            began.insert(name);
            changed.notify_all();
            changed.wait(lock, [&] { return released.contains(name); });
        };
    }
    void release(int name) {
        std::lock_guard lock(mutex);
        released.insert(name);
        changed.notify_all();
    }
    // Whether the lookup began within a generous deadline.
    bool waitUntilBegun(int name) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return began.contains(name); });
    }
    bool hasBegun(int name) {
        std::lock_guard lock(mutex);
        return began.contains(name);
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::set<int> began;    // behind mutex
    std::set<int> released; // behind mutex
};

TEST(IdentityLookupLanes, ALookupHeldUpHoldsUpOnlyItsOwnLaneAndNeverTheSameTokenTwice) {
    HeldLookups lookups;
    IdentityLookupLanes lanes;
    // One slow lookup, and a second resolution of its token behind it.
    lanes.submit(token(1), lookups.lookup(1));
    lanes.submit(token(1), lookups.lookup(2));
    ASSERT_TRUE(lookups.waitUntilBegun(1));

    // Other processes are looked up meanwhile, as many at once as there are free lanes.
    for (int name = 3; name < 3 + static_cast<int>(IdentityLookupLanes::laneCount); ++name) {
        lanes.submit(token(static_cast<std::uint8_t>(name)), lookups.lookup(name));
    }
    const int lastFree = 2 + static_cast<int>(IdentityLookupLanes::laneCount) - 1;
    for (int name = 3; name <= lastFree; ++name) {
        EXPECT_TRUE(lookups.waitUntilBegun(name)) << name;
    }
    const int queued = lastFree + 1;
    EXPECT_FALSE(lookups.hasBegun(queued)) << "every lane is busy";

    // A lane that frees up takes the next lookup whose token is not being looked up.
    lookups.release(3);
    EXPECT_TRUE(lookups.waitUntilBegun(queued));
    EXPECT_FALSE(lookups.hasBegun(2)) << "the token's first lookup still runs";

    lookups.release(1);
    EXPECT_TRUE(lookups.waitUntilBegun(2));
    for (int name = 2; name <= queued; ++name) {
        lookups.release(name);
    }
    lanes.waitUntilIdle();
}

// A lookup ahead of need takes a lane only while another stays free for flows' lookups, none of them waits
// and its token is not being looked up.
TEST(IdentityLookupLanes, ALookupAheadTakesOnlyASpareLane) {
    HeldLookups lookups;
    IdentityLookupLanes lanes;
    int name = 0;
    for (std::size_t busy = 0; busy + 1 < IdentityLookupLanes::laneCount; ++busy) {
        ++name;
        ASSERT_TRUE(lanes.submitAhead(token(static_cast<std::uint8_t>(name)), lookups.lookup(name)));
        ASSERT_TRUE(lookups.waitUntilBegun(name));
    }
    EXPECT_FALSE(lanes.submitAhead(token(100), lookups.lookup(100))) << "the last lane is kept for flows";
    lanes.submit(token(50), lookups.lookup(50));
    ASSERT_TRUE(lookups.waitUntilBegun(50)) << "a flow's lookup takes the lane kept";

    // A flow's lookup of a token being looked up waits, with lanes free: nothing goes ahead of it.
    lookups.release(50);
    lookups.release(1);
    lanes.submit(token(2), lookups.lookup(60));
    EXPECT_FALSE(lanes.submitAhead(token(101), lookups.lookup(101))) << "a flow's lookup waits";
    lookups.release(2);
    ASSERT_TRUE(lookups.waitUntilBegun(60));
    lookups.release(60);
    lookups.release(3);
    lanes.waitUntilIdle();

    ASSERT_TRUE(lanes.submitAhead(token(102), lookups.lookup(102)));
    EXPECT_FALSE(lanes.submitAhead(token(102), lookups.lookup(103))) << "its token is being looked up";
    lookups.release(102);
    lanes.waitUntilIdle();
    for (const int refused : {100, 101, 103}) {
        EXPECT_FALSE(lookups.hasBegun(refused));
    }
}

} // namespace
} // namespace halvern
