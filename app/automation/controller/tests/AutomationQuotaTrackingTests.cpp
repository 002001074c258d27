#include "app/automation/controller/tests/AutomationFixture.h"

namespace halvern::testing {
namespace {

class QuotaTracking : public AutomationFixture {
protected:
    // Profile 1 with a daily quota of 1,000 bytes, selected and applied.
    void selectProfileWithQuota(std::optional<Uuid> network = std::nullopt) {
        // make() has to run first, because withProfile reads the coordinator's application rows.
        make();
        auto configuration = withProfile(AutomationQuota{1000, AutomationQuotaCycle::day, network});
        if (network) {
            configuration.savedNetworks = std::vector<AutomationSavedNetwork>{{*network, "Hotel", std::string(64, 'e'), {}, {}}};
        }
        automation->setConfiguration(configuration);
        // An ASSERT in a void helper returns only from the helper, so the calling test goes on
        // after a failure here.
        ASSERT_TRUE(automation->selectProfile(uuid(1)));
    }

    // Answers the request in flight and waits for the controller to take the answer.
    void answer(std::optional<std::int64_t> bytes) {
        ASSERT_FALSE(helperClient.quotaCalls.empty());
        helperClient.answer(bytes);
        // The answer is queued for the GUI thread by now: let it run.
        runQueuedCalls();
    }

    // Five seconds on, when the next request may go.
    void nextRequest() {
        clock.moveWall(5.0);
        automation->evaluate(dispatch::wallNow());
        // Expects exactly one queued request, so the previous request must already have been
        // answered.
        ASSERT_EQ(helperClient.quotaCalls.size(), 1u);
    }

    bool pausedAllTraffic() const {
        // Both conditions are needed: the coordinator's flag, and a latest publication that holds
        // nothing but the pause identifier.
        return coordinator->automationPausesAllTraffic() && !bridge.publications.empty() &&
               bridge.publications.back() == std::vector<std::string>{allTrafficPause};
    }
};

TEST_F(QuotaTracking, CountsTheCycleWarnsPausesAtTheLimitAndLiftsAtTheNextCycle) {
    selectProfileWithQuota();
    ASSERT_EQ(helperClient.quotaCalls.size(), 1u);
    // The clock stands at 08:00 on 2024-01-01 in Berlin, so the day cycle starts at 00:00 that
    // same day; there is no network ID because the quota is not tied to a saved network.
    EXPECT_EQ(helperClient.quotaCalls.front().start, berlinTime(2024, 1, 1, 0, 0));
    EXPECT_FALSE(helperClient.quotaCalls.front().networkID);
    // Two passes within five seconds, with no request in flight, send one request.
    automation->evaluate(dispatch::wallNow());
    EXPECT_EQ(helperClient.quotaCalls.size(), 1u);

    // 899 of 1,000 bytes is below 90%, so no quota state is set yet.
    answer(899);
    EXPECT_EQ(automation->quotaUsed(), 899);
    EXPECT_EQ(automation->quotaState(), AutomationQuotaState::none);
    EXPECT_EQ(automation->status(), "Selected profile");
    automation->evaluate(dispatch::wallNow());
    EXPECT_TRUE(helperClient.quotaCalls.empty());

    nextRequest();
    // 900 of 1,000 is exactly 90%, the lowest count that gives the warning.
    answer(900);
    EXPECT_EQ(automation->quotaState(), AutomationQuotaState::warning);
    EXPECT_EQ(automation->status(), "At least 90% of the limit used");
    EXPECT_FALSE(coordinator->automationPausesAllTraffic());

    nextRequest();
    answer(1000);
    EXPECT_EQ(automation->quotaState(), AutomationQuotaState::reached);
    EXPECT_EQ(automation->status(), "Limit reached: traffic paused");
    EXPECT_TRUE(pausedAllTraffic());

    // The count never goes down within a period.
    nextRequest();
    // A lower count within the same cycle is ignored, and the kept count stays at 1,000.
    answer(500);
    EXPECT_EQ(automation->quotaUsed(), 1000);
    EXPECT_TRUE(pausedAllTraffic());

    // No answer: the restriction in force stays, and the user is told.
    nextRequest();
    answer(std::nullopt);
    EXPECT_EQ(automation->status(), "Usage is temporarily unavailable; the last restriction is retained");
    EXPECT_TRUE(pausedAllTraffic());
    EXPECT_EQ(automation->quotaState(), AutomationQuotaState::reached);

    // The next accepted count clears that text; traffic stays paused.
    nextRequest();
    answer(1200);
    EXPECT_EQ(automation->status(), "Limit reached: traffic paused");

    // A request of the old day is still out when the new day begins: its answer changes nothing.
    nextRequest();
    // Moves to one second past Berlin midnight of 2024-01-02 while the previous request is still
    // unanswered.
    clock.moveWall(berlinTime(2024, 1, 2, 0, 0, 1) - dispatch::wallNow());
    automation->evaluate(dispatch::wallNow());
    EXPECT_FALSE(coordinator->automationPausesAllTraffic());
    EXPECT_NE(bridge.publications.back(), std::vector<std::string>{allTrafficPause});
    EXPECT_FALSE(automation->quotaUsed());
    EXPECT_EQ(automation->quotaState(), AutomationQuotaState::none);
    // The queue now holds the old day's request first and the new day's second, whose start is the
    // new midnight.
    ASSERT_EQ(helperClient.quotaCalls.size(), 2u);
    EXPECT_EQ(helperClient.quotaCalls.back().start, berlinTime(2024, 1, 2, 0, 0));
    answer(5000); // the old day's
    EXPECT_FALSE(automation->quotaUsed());
    answer(10);
    EXPECT_EQ(automation->quotaUsed(), 10);
}

TEST_F(QuotaTracking, RaisingTheLimitKeepsTheCountAndCanLiftThePause) {
    selectProfileWithQuota();
    answer(1000);
    ASSERT_TRUE(pausedAllTraffic());
    auto configuration = automation->configuration();
    // With the limit at 2,000, the kept 1,000 is 50%, below the warning level.
    configuration.profiles[0].quota->bytes = 2000;
    automation->setConfiguration(configuration);
    EXPECT_EQ(automation->quotaUsed(), 1000);
    EXPECT_EQ(automation->quotaState(), AutomationQuotaState::none);
    EXPECT_FALSE(coordinator->automationPausesAllTraffic());
    EXPECT_NE(bridge.publications.back(), std::vector<std::string>{allTrafficPause});
}

TEST_F(QuotaTracking, ProfileWithoutQuotaOrDisabledControlLiftsThePauseAndForgetsTheCount) {
    selectProfileWithQuota();
    answer(1000);
    ASSERT_TRUE(pausedAllTraffic());
    auto configuration = automation->configuration();
    configuration.profiles[0].quota.reset();
    automation->setConfiguration(configuration);
    EXPECT_FALSE(coordinator->automationPausesAllTraffic());
    EXPECT_FALSE(automation->quotaUsed());
    EXPECT_EQ(automation->quotaState(), AutomationQuotaState::none);
}

TEST_F(QuotaTracking, ManualSwitchLiftsAQuotaPause) {
    selectProfileWithQuota();
    answer(1000);
    ASSERT_TRUE(pausedAllTraffic());
    const auto publications = bridge.publications.size();
    // The quota pause is lifted and republished, and the last applied profile is cleared, but the
    // count is kept.
    automation->pauseForManualControl();
    EXPECT_FALSE(coordinator->automationPausesAllTraffic());
    EXPECT_GT(bridge.publications.size(), publications);
    EXPECT_EQ(automation->quotaState(), AutomationQuotaState::none);
    EXPECT_FALSE(automation->lastApplied());
    EXPECT_EQ(automation->quotaUsed(), 1000);
}

TEST_F(QuotaTracking, QuotaOfASavedNetworkCountsOnlyThere) {
    // No path has been delivered, so the current network matches no saved network and no request
    // is sent.
    selectProfileWithQuota(uuid(40));
    EXPECT_TRUE(helperClient.quotaCalls.empty());
    EXPECT_FALSE(automation->quotaUsed());
    EXPECT_EQ(automation->status(), "This limit applies only on the selected saved network");
}

TEST_F(QuotaTracking, AnswerAfterStopChangesNothing) {
    selectProfileWithQuota();
    automation->start();
    automation->stop();
    ASSERT_FALSE(helperClient.quotaCalls.empty());
    // Keeps only the newest request, so the answer used is the one that may have been sent by
    // start().
    while (helperClient.quotaCalls.size() > 1) {
        helperClient.quotaCalls.pop_front();
    }
    answer(1000);
    EXPECT_FALSE(automation->quotaUsed());
    EXPECT_FALSE(coordinator->automationPausesAllTraffic());
}

} // namespace
} // namespace halvern::testing
