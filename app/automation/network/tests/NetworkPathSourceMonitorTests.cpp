/*
 * Checks that the monitor reports the starting path and each later change, and that it stops after
 * cancel.
 */
#include "app/automation/network/NetworkPathSourceMonitor.h"
#include "app/platform/network-path/FakeNetworkPathSource.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvern {
namespace {

TEST(NetworkPathSourceMonitor, DeliversThePathAtStartAndEveryChangeUntilCancelled) {
    app::FakeNetworkPathSource source({.online = true, .wifi = true});
    NetworkPathSourceMonitor monitor(source);
    std::vector<AutomationNetworkState> heard;
    monitor.start([&](const AutomationNetworkState& state) { heard.push_back(state); });

    source.setPath({.online = true, .expensive = true, .ethernet = true});
    monitor.cancel();
    source.setPath({});

    // The path set after cancel must not arrive: one state comes from start and one from the
    // change.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0].online && heard[0].wifi && !heard[0].ethernet);
    EXPECT_TRUE(heard[1].online && heard[1].expensive && heard[1].ethernet && !heard[1].wifi);
    // The path conversion never fills in a saved network.
    EXPECT_FALSE(heard[1].savedNetworkID);
}

} // namespace
} // namespace halvern
