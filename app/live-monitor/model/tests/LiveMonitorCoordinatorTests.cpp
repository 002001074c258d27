#include "app/live-monitor/model/tests/LiveMonitorTestSupport.h"
#include "app/platform/test-support/QtTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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
    EXPECT_EQ(samples.back(), (LiveTrafficSample{samples.back().id, f.wall.now(), 2'000, 500, 1.0}));

    // A second in which nothing was counted is still a point, at zero.
    f.advance(1.0);
    coordinator.tick();
    ASSERT_EQ(coordinator.samples().size(), 61u);
    EXPECT_EQ(coordinator.samples().back(),
              (LiveTrafficSample{coordinator.samples().back().id, f.wall.now(), 0, 0, 1.0}));
    EXPECT_EQ(coordinator.inboundPerSecond(), 0);
}

// A reading that finds no interface knows nothing of its second: the rates and the points stay as they were,
// nothing is pruned, and when the interface is back the next reading only lays down a baseline.
TEST(LiveMonitorCoordinatorTest, AReadingThatFindsNoInterfaceChangesNothing) {
    CoordinatorFixture f;
    auto& coordinator = *f.coordinator;
    f.counters->set("eth0", {0, 0});
    coordinator.start({});
    for (int second = 1; second <= 60; ++second) {
        f.advance(1.0);
        f.counters->add("eth0", 3'000, 700);
        coordinator.tick();
    }
    const auto before = coordinator.samples();
    ASSERT_EQ(before.size(), 61u);
    QSignalSpy samplesChanged(&coordinator, &LiveMonitorCoordinator::samplesChanged);
    QSignalSpy ratesChanged(&coordinator, &LiveMonitorCoordinator::inboundPerSecondChanged);

    f.counters->remove("eth0");
    for (int second = 1; second <= 5; ++second) {
        f.advance(1.0);
        coordinator.tick();
    }
    // The interface is back: this reading only lays down the baseline.
    f.counters->set("eth0", {50'000, 50'000});
    f.advance(1.0);
    coordinator.tick();
    EXPECT_EQ(coordinator.samples(), before) << "no point added, none pruned";
    EXPECT_EQ(samplesChanged.count(), 0);
    EXPECT_EQ(ratesChanged.count(), 0);
    EXPECT_EQ(coordinator.inboundPerSecond(), 3'000);
    EXPECT_EQ(coordinator.outboundPerSecond(), 700);

    // The next one measures from it: a point that covers its own second, and the minute slides on.
    f.advance(1.0);
    f.counters->add("eth0", 1'000, 0);
    coordinator.tick();
    ASSERT_EQ(coordinator.samples().size(), 55u);
    EXPECT_EQ(coordinator.samples().back(),
              (LiveTrafficSample{coordinator.samples().back().id, f.wall.now(), 1'000, 0, 1.0}));
    EXPECT_EQ(coordinator.samples().front().date, f.wall.now() - 60.0);
    EXPECT_EQ(coordinator.inboundPerSecond(), 1'000);
}

// With no interface at all (a machine whose only links are virtual) the graph has no point, and the figures
// are the busiest processes' rates: never "no traffic" beside a busy list.
TEST(LiveMonitorCoordinatorTest, WithoutAnyInterfaceTheFiguresAreTheProcessesRates) {
    CoordinatorFixture f;
    auto& coordinator = *f.coordinator;
    coordinator.start(f.usage);
    for (int second = 1; second <= 5; ++second) {
        while (!f.usage->requests.empty()) {
            f.usage->answer(testing::usageReply({{"player", {4'000, 1'000}}}));
        }
        f.advance(1.0);
        coordinator.tick();
    }
    EXPECT_TRUE(coordinator.samples().empty());
    ASSERT_EQ(coordinator.processRows().size(), 1u);
    EXPECT_EQ(coordinator.inboundPerSecond(), 2'000) << "4,000 bytes over the last 2 seconds";
    EXPECT_EQ(coordinator.outboundPerSecond(), 500);
}

// One accounting event of the filter: its bytes, stamped when they moved (seconds after the start).
struct CountedBytes {
    double stamp;
    std::string identifier;
    std::int64_t inbound;
};

// The helper's live usage from `since` to `until` as it holds it at `now`: the events that have reached it,
// `lag` seconds after they were stamped.
TrafficBridgeUsageReply ledgerReply(const std::vector<CountedBytes>& events, double start, double since, double until,
                                    double now, double lag) {
    TrafficBridgeUsageReply reply;
    for (const auto& event : events) {
        const double stamp = start + event.stamp;
        if (since <= stamp && stamp <= until && stamp + lag <= now) {
            auto& totals = reply.totalsByIdentifier[event.identifier];
            totals.inbound += event.inbound;
            totals.outbound += event.inbound / 100;
        }
    }
    return reply;
}

// Two bursts 35 seconds apart with quiet between them, as the helper counts them: a megabyte a second for
// five seconds, the events reaching the helper 0.7 seconds after the bytes moved.
std::vector<CountedBytes> burstsApart() {
    std::vector<CountedBytes> events;
    for (int second = 40; second < 45; ++second) {
        events.push_back({second - 0.5, "player", 1'000'000});
    }
    for (int second = 75; second < 80; ++second) {
        events.push_back({second - 0.5, "backup", 1'000'000});
    }
    return events;
}

// What the live monitor shows of a minute adds up: one point a tick, quiet seconds at zero (no line drawn
// over them), and the graph's average over the same minute as the list's "last 60 s" holds at least the
// list's totals together, exactly those when no other traffic passed.
TEST(LiveMonitorCoordinatorTest, TheGraphsMinuteIsOneOfWallTimeAndHoldsWhatTheListCounts) {
    const auto events = burstsApart();
    struct Case {
        const char* name;
        // Bytes the physical interface moved in each second, inbound.
        std::function<std::int64_t(int second)> interface;
        // Seconds at which no tick came (the GUI thread was busy).
        std::set<int> missedTicks;
        // The interface also carried traffic the filter does not count.
        bool moreThanCounted;
    };
    auto counted = [&](int second) {
        std::int64_t bytes = 0;
        for (const auto& event : events) {
            bytes += event.stamp > second - 1 && event.stamp <= second ? event.inbound : 0;
        }
        return bytes;
    };
    const Case cases[] = {
        {"only the filter counts (loopback): the interface carries none of it", [](int) { return 0; }, {}, false},
        {"the interface carries the counted bytes before the filter reports them", counted, {}, false},
        {"the interface carries other traffic as well",
         [&](int second) { return counted(second) + 200'000; }, {}, true},
        {"ticks missed during a burst", [](int) { return 0; }, {42, 43}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        auto& coordinator = *f.coordinator;
        const double start = f.wall.now();
        f.counters->set("eth0", {0, 0});
        auto answerRefresh = [&] {
            while (!f.usage->requests.empty()) {
                const auto& request = f.usage->requests.front();
                f.usage->answer(ledgerReply(events, start, request.since, request.until, f.wall.now(), 0.7));
            }
        };
        coordinator.start(f.usage);
        answerRefresh();
        for (int second = 1; second <= 90; ++second) {
            f.advance(1.0);
            const auto inbound = c.interface(second);
            f.counters->add("eth0", inbound, inbound / 100);
            if (!c.missedTicks.contains(second)) {
                coordinator.tick();
                answerRefresh();
            }
        }

        // The list covers the last minute: both bursts.
        ASSERT_EQ(coordinator.processWindowDuration(), 60);
        std::int64_t listed = 0;
        for (const auto& row : coordinator.processRows()) {
            listed += row.periodTotalBytes;
        }
        ASSERT_EQ(listed, 10'100'000);

        // Between the bursts the graph is at zero, one point a second.
        const auto& samples = coordinator.samples();
        for (const auto& sample : samples) {
            if (sample.date > start + 50 && sample.date < start + 70 && !c.moreThanCounted) {
                EXPECT_EQ(sample.inboundPerSecond, 0) << "at " << sample.date - start;
            }
        }
        EXPECT_EQ(std::count_if(samples.begin(), samples.end(),
                                [&](const auto& sample) { return sample.date > start + 50 && sample.date < start + 70; }),
                  19);

        const auto inbound = liveAverageRate(samples, &LiveTrafficSample::inboundPerSecond);
        const auto outbound = liveAverageRate(samples, &LiveTrafficSample::outboundPerSecond);
        ASSERT_TRUE(inbound && outbound);
        if (c.moreThanCounted) {
            EXPECT_GE(*inbound, 10'000'000 / 60);
            EXPECT_GE(*outbound, 100'000 / 60);
        } else {
            EXPECT_EQ(*inbound, 10'000'000 / 60);
            EXPECT_EQ(*outbound, 100'000 / 60);
        }
    }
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
