#include "app/live-monitor/model/tests/LiveMonitorTestSupport.h"
#include "app/platform/test-support/QtTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <thread>

namespace halvern {
namespace {

using testing::CoordinatorFixture;

TEST(LiveMonitorCoordinatorTest, EachTickPublishesTheRatesAndKeepsOneMinuteOfSamples) {
    CoordinatorFixture f;
    auto& coordinator = *f.coordinator;
    f.counters->set("eth0", {1'000, 1'000});
    coordinator.start({});
    // The tick of the start covers no time and appends a sample like any other.
    ASSERT_EQ(coordinator.samples().size(), 1u);
    EXPECT_EQ(coordinator.inboundPerSecond(), 0);
    EXPECT_TRUE(coordinator.isSampling());

    QSignalSpy samplesChanged(&coordinator, &LiveMonitorCoordinator::samplesChanged);
    for (int second = 1; second <= 61; ++second) {
        f.advance(1.0);
        f.counters->add("eth0", 2'000, 500);
        coordinator.tick();
    }
    EXPECT_EQ(samplesChanged.count(), 61);
    EXPECT_EQ(coordinator.inboundPerSecond(), 2'000);
    EXPECT_EQ(coordinator.outboundPerSecond(), 500);
    // A sample exactly 60 seconds old stays; older ones go, the rest in order.
    const auto& samples = coordinator.samples();
    ASSERT_EQ(samples.size(), 61u);
    EXPECT_EQ(samples.front().date, f.wall.now() - 60.0);
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
    EXPECT_EQ(samples.back(), (LiveTrafficSample{samples.back().id, f.wall.now(), 2'000, 500}));

    // Without any interface nothing changes and nothing is pruned.
    f.counters->remove("eth0");
    f.advance(30.0);
    coordinator.tick();
    EXPECT_EQ(coordinator.samples().size(), 61u);
    EXPECT_EQ(coordinator.inboundPerSecond(), 2'000);
}

TEST(LiveMonitorCoordinatorTest, StartingAgainOnlyRenewsTheFirewallAndRestartingTakesANewBaseline) {
    CoordinatorFixture f;
    auto& coordinator = *f.coordinator;
    f.counters->set("eth0", {0, 0});
    coordinator.start({});
    f.advance(1.0);
    f.counters->add("eth0", 5'000, 0);
    coordinator.tick();
    EXPECT_EQ(coordinator.inboundPerSecond(), 5'000);

    // While running a start only takes the firewall: no tick, no second path monitor.
    coordinator.start(f.usage);
    EXPECT_EQ(coordinator.samples().size(), 2u);
    EXPECT_EQ(f.pathMonitorStarts, 1);

    coordinator.stop();
    EXPECT_FALSE(coordinator.isSampling());
    f.advance(10.0);
    f.counters->add("eth0", 90'000, 0);
    coordinator.start(f.usage);
    // The bytes moved while stopped are not counted against the new start.
    EXPECT_EQ(coordinator.inboundPerSecond(), 0);
    EXPECT_EQ(f.pathMonitorStarts, 1);
}

TEST(LiveMonitorCoordinatorTest, PathUpdatesFromAnyThreadReachThePublishedStatus) {
    CoordinatorFixture f;
    auto& coordinator = *f.coordinator;
    EXPECT_EQ(coordinator.pathStatus(), LivePathStatus::requiresConnection);
    coordinator.start({});
    ASSERT_TRUE(f.pathHandler);
    std::thread([&] { f.pathHandler(LivePathStatus::satisfied); }).join();
    EXPECT_TRUE(testing::processEventsUntil([&] { return coordinator.pathStatus() == LivePathStatus::satisfied; }));
    // Stopping leaves the path monitor running.
    coordinator.stop();
    f.pathHandler(LivePathStatus::unsatisfied);
    EXPECT_TRUE(testing::processEventsUntil([&] { return coordinator.pathStatus() == LivePathStatus::unsatisfied; }));
}

TEST(LiveMonitorCoordinatorTest, AfterTheFirewallIsGoneTicksStillSampleButAskNothing) {
    CoordinatorFixture f;
    auto& coordinator = *f.coordinator;
    f.counters->set("eth0", {0, 0});
    auto firewall = std::make_shared<testing::FakeLiveUsage>();
    coordinator.start(firewall);
    ASSERT_EQ(firewall->requests.size(), 1u);
    // A reply after the firewall went ends the refresh as unavailable and clears the flag.
    auto pending = std::move(firewall->requests.front().completion);
    firewall.reset();
    pending(testing::usageReply({{"a", {1, 1}}}));
    EXPECT_EQ(coordinator.processListState(), LiveProcessListState::unavailable);
    EXPECT_FALSE(coordinator.isProcessRefreshInFlight());
    f.advance(1.0);
    f.counters->add("eth0", 100, 100);
    coordinator.tick();
    EXPECT_EQ(coordinator.inboundPerSecond(), 100);
    EXPECT_FALSE(coordinator.isProcessRefreshInFlight());
}

} // namespace
} // namespace halvern
