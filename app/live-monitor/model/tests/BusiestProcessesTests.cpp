#include "app/live-monitor/model/tests/LiveMonitorTestSupport.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using testing::CoordinatorFixture;
using testing::usageReply;
using Totals = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;

std::vector<std::string> shownIDs(const LiveMonitorCoordinator& coordinator) {
    std::vector<std::string> ids;
    for (const auto& row : coordinator.processRows()) {
        ids.push_back(row.id());
    }
    return ids;
}

struct ProcessFixture : CoordinatorFixture {
    // `withInterface`: a physical interface is there from the start, so that every reading is a point.
    explicit ProcessFixture(bool withInterface = false) {
        if (withInterface) {
            counters->set("eth0", {0, 0});
        }
        coordinator->start(usage);
    }

    // Answers the refresh under way with the two replies, then ticks a second later.
    void refresh(const Totals& recent, const Totals& window) {
        usage->answer(usageReply(recent));
        usage->answer(usageReply(window));
        advance(1.0);
        coordinator->tick();
    }
};

TEST(BusiestProcessesTest, RowsJoinTheWindowWithTheLastTwoSeconds) {
    ProcessFixture f;
    const double startedAt = f.wall.now();
    // The first refresh asks for the last 2 seconds, then for the observed part of the minute.
    ASSERT_EQ(f.usage->requests.size(), 1u);
    EXPECT_EQ(f.usage->requests[0].since, startedAt - 2.0);
    f.usage->answer(usageReply({{"fast", {4'000, 2'000}}}));
    ASSERT_EQ(f.usage->requests.size(), 1u);
    EXPECT_EQ(f.usage->requests[0].since, startedAt);
    // A window shorter than a second is divided by one second.
    f.usage->answer(usageReply({{"fast", {10'000, 0}}, {"quiet", {20'000, 0}}}));
    EXPECT_EQ(f.coordinator->processListState(), LiveProcessListState::ready);
    EXPECT_EQ(f.coordinator->processWindowDuration(), 0);
    const auto& rows = f.coordinator->processRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id(), "quiet");
    EXPECT_EQ(rows[0].process.inboundPerSecond, 20'000);
    EXPECT_EQ(rows[0].inboundPerSecond, 0);
    EXPECT_FALSE(rows[0].isActive);
    EXPECT_EQ(rows[0].lastActive, startedAt); // never seen in a 2-second query: the refresh's time
    EXPECT_EQ(rows[1].id(), "fast");
    EXPECT_EQ(rows[1].inboundPerSecond, 2'000);
    EXPECT_EQ(rows[1].outboundPerSecond, 1'000);
    EXPECT_TRUE(rows[1].isActive);

    // Later "fast" falls quiet but keeps its last sighting.
    f.advance(1.0);
    f.coordinator->tick();
    f.usage->answer(usageReply({}));
    f.usage->answer(usageReply({{"fast", {10'000, 0}}, {"quiet", {20'000, 0}}}));
    EXPECT_EQ(f.coordinator->processRows()[1].lastActive, startedAt);
    EXPECT_FALSE(f.coordinator->processRows()[1].isActive);
    EXPECT_EQ(f.coordinator->processWindowDuration(), 1);
}

// The header and the graph never say "no traffic" beside a list of busy processes: where the physical
// interface carries less than the filter counted (here nothing), the figures are the filter's.
TEST(BusiestProcessesTest, TheRatesAreNeverBelowWhatTheListShows) {
    ProcessFixture f(true);
    f.refresh({{"player", {1'000'000, 20'000}}, {"mail", {0, 10'000}}}, {{"player", {1'000'000, 20'000}}});
    EXPECT_EQ(f.coordinator->inboundPerSecond(), 500'000);
    EXPECT_EQ(f.coordinator->outboundPerSecond(), 15'000);
    // The window of this tick's refresh holds bytes that no interface carried: the graph's newest point
    // takes them, and the figures follow it.
    f.usage->answer(usageReply({{"player", {1'000'000, 20'000}}}));
    f.usage->answer(usageReply({{"player", {1'000'000, 20'000}}}));
    ASSERT_FALSE(f.coordinator->samples().empty());
    EXPECT_EQ(f.coordinator->samples().back().inboundPerSecond, 1'000'000);
    EXPECT_EQ(f.coordinator->samples().back().outboundPerSecond, 20'000);
    EXPECT_EQ(f.coordinator->inboundPerSecond(), 1'000'000);
    EXPECT_EQ(f.coordinator->outboundPerSecond(), 20'000);
    f.advance(1.0);
    f.coordinator->tick();

    // The interface busier than the filter's count: its figure stands.
    f.refresh({{"player", {1'000'000, 20'000}}}, {{"player", {1'000'000, 20'000}}});
    f.counters->add("eth0", 3'000'000, 0);
    f.refresh({{"player", {1'000'000, 20'000}}}, {{"player", {1'000'000, 20'000}}});
    EXPECT_EQ(f.coordinator->inboundPerSecond(), 3'000'000);

    // A failed refresh leaves only the interface.
    f.usage->answer(std::nullopt);
    f.advance(1.0);
    f.coordinator->tick();
    EXPECT_EQ(f.coordinator->inboundPerSecond(), 0);
}

TEST(BusiestProcessesTest, AnEmptyListIsListeningUntilAFullMinuteWasObservedAndAFailedQueryIsUnavailable) {
    ProcessFixture f;
    f.refresh({}, {});
    EXPECT_EQ(f.coordinator->processListState(), LiveProcessListState::listening);
    // The first query fails: no second query is sent.
    f.usage->answer(std::nullopt);
    EXPECT_TRUE(f.usage->requests.empty());
    EXPECT_EQ(f.coordinator->processListState(), LiveProcessListState::unavailable);
    EXPECT_FALSE(f.coordinator->isProcessRefreshInFlight());
    f.advance(60.0);
    f.coordinator->tick();
    f.usage->answer(usageReply({}));
    f.usage->answer(usageReply({}));
    EXPECT_EQ(f.coordinator->processWindowDuration(), 60);
    EXPECT_EQ(f.coordinator->processListState(), LiveProcessListState::empty);
}

// Beside the panel's This Session (25.4 MB for the last minute beside 20.3 MB for a session begun half a
// minute ago), no process shows more than the period it is compared with holds: the window never
// reaches back before the panel's period began.
TEST(BusiestProcessesTest, TheWindowNeverReachesBeforeThePanelsPeriod) {
    ProcessFixture f;
    f.usage->answer(usageReply({}));
    f.usage->answer(usageReply({}));
    f.advance(120.0);
    f.coordinator->tick();
    f.usage->answer(usageReply({}));
    ASSERT_EQ(f.usage->requests.size(), 1u);
    EXPECT_EQ(f.usage->requests.front().since, f.wall.now() - 60.0);
    f.usage->answer(usageReply({}));

    // A session begins.
    f.usage->panelPeriodStart = f.wall.now() - 0.5;
    f.advance(20.0);
    f.coordinator->tick();
    f.usage->answer(usageReply({}));
    ASSERT_EQ(f.usage->requests.size(), 1u);
    EXPECT_EQ(f.usage->requests.front().since, *f.usage->panelPeriodStart);
    f.usage->answer(usageReply({{"player", {20'000'000, 300'000}}}));
    EXPECT_EQ(f.coordinator->processWindowDuration(), 20);
    EXPECT_EQ(f.coordinator->processRows().front().periodTotalBytes, 20'300'000);
}

TEST(BusiestProcessesTest, TheShownOrderChangesOnlyAfterThreeSignificantlyBetterRefreshesInARow) {
    ProcessFixture f;
    f.refresh({}, {{"b", {1'000, 0}}, {"a", {900, 0}}});
    ASSERT_EQ(shownIDs(*f.coordinator), (std::vector<std::string>{"b", "a"}));
    // A ahead, but by less than 15 %: the order stays and nothing is pending.
    for (int i = 0; i < 4; ++i) {
        f.refresh({}, {{"b", {1'000, 0}}, {"a", {1'100, 0}}});
        EXPECT_EQ(shownIDs(*f.coordinator), (std::vector<std::string>{"b", "a"}));
    }
    // 15 % ahead twice, then an insignificant refresh restarts the count.
    f.refresh({}, {{"b", {1'000, 0}}, {"a", {1'150, 0}}});
    f.refresh({}, {{"b", {1'000, 0}}, {"a", {1'150, 0}}});
    f.refresh({}, {{"b", {1'000, 0}}, {"a", {1'100, 0}}});
    f.refresh({}, {{"b", {1'000, 0}}, {"a", {1'150, 0}}});
    f.refresh({}, {{"b", {1'000, 0}}, {"a", {1'150, 0}}});
    EXPECT_EQ(shownIDs(*f.coordinator), (std::vector<std::string>{"b", "a"}));
    f.refresh({}, {{"b", {1'000, 0}}, {"a", {1'150, 0}}});
    EXPECT_EQ(shownIDs(*f.coordinator), (std::vector<std::string>{"a", "b"}));

    // A row without traffic in the window leaves at once; the free place is filled at the end. Six
    // busy processes show as five.
    f.refresh({}, {{"a", {5'000, 0}}, {"c", {4'000, 0}}, {"d", {3'000, 0}}, {"e", {2'000, 0}}, {"f", {1'500, 0}},
                   {"g", {1'400, 0}}});
    EXPECT_EQ(shownIDs(*f.coordinator), (std::vector<std::string>{"a", "c", "d", "e", "f"}));
}

TEST(BusiestProcessesTest, EqualTotalsSortByNameIgnoringCase) {
    std::vector<LiveProcessSummary> rows(3);
    rows[0].process.name = "beta";
    rows[1].process.name = "Alpha";
    rows[2].process.name = "gamma";
    rows[2].periodTotalBytes = 10;
    sortLiveProcessSummaries(rows);
    EXPECT_EQ(rows[0].process.name, "gamma");
    EXPECT_EQ(rows[1].process.name, "Alpha");
    EXPECT_EQ(rows[2].process.name, "beta");
}

TEST(BusiestProcessesTest, ARefreshAbandonedByStopCannotApplyItsRepliesOverANewerOne) {
    ProcessFixture f;
    // A refresh is under way when the monitor stops and starts again.
    f.coordinator->stop();
    f.advance(1.0);
    f.coordinator->start(f.usage);
    ASSERT_EQ(f.usage->requests.size(), 2u);
    // The newer refresh completes first.
    auto old = std::move(f.usage->requests.front());
    f.usage->requests.pop_front();
    f.usage->answer(usageReply({{"new", {10, 0}}}));
    f.usage->answer(usageReply({{"new", {10, 0}}}));
    EXPECT_EQ(shownIDs(*f.coordinator), (std::vector<std::string>{"new"}));
    // The old reply arrives late and changes nothing, and sends no second query.
    old.completion(usageReply({{"old", {99, 0}}}));
    EXPECT_TRUE(f.usage->requests.empty());
    EXPECT_EQ(shownIDs(*f.coordinator), (std::vector<std::string>{"new"}));
    EXPECT_EQ(f.coordinator->processListState(), LiveProcessListState::ready);
}

} // namespace
} // namespace halvern
