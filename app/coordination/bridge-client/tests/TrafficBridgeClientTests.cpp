/*
 * Tests drive TrafficBridgeClient against a scripted helper process, started from a signed copy,
 * which is told by "answer" commands how to reply to each selector and prints a "received" line
 * for each call it gets. Completions are gathered by Received and awaited by processing GUI
 * events. Time-outs, retries and the back-off move only when a test advances the fixture's
 * TestClock. Log output goes through a sink swapped in by SetUp and restored by TearDown, so a
 * test can count how often a failure was logged.
 */
#include "app/coordination/bridge-client/TrafficBridgeClient.h"

#include "app/coordination/bridge-client/tests/StandInHelper.h"
#include "app/platform/main-thread/MainThread.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/log/Logger.h"
#include "shared/records/TrafficRulePublication.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>

namespace halvern {
namespace {

using testing::TestIdentity;
using testing::TestKey;

// These selectors are concatenated into "answer" commands and into the expected "received" lines,
// which must match the helper's output character for character.
const std::string usageSelector = "usageSince:until:withReply:";
const std::string publishSelector = "publishBlockedRules:withReply:";

// Log lines of the client, captured.
std::mutex logMutex;
// The client can log from threads other than the test's, so every read and write goes through
// logMutex.
std::vector<std::string> logLines; // behind logMutex

void captureLine(Logger::Level, std::string_view line) {
    std::lock_guard lock(logMutex);
    logLines.emplace_back(line);
}

// Matches on a substring, so a short text such as "could not publish" counts every line that
// contains it.
std::size_t loggedLinesHolding(const std::string& text) {
    std::lock_guard lock(logMutex);
    return static_cast<std::size_t>(
        std::count_if(logLines.begin(), logLines.end(), [&](const auto& line) { return line.find(text) != std::string::npos; }));
}

// What completions received, each with whether it ran on the GUI thread.
template <typename Result>
struct Received {
    // Results are appended in arrival order; the tests check the size to prove a completion ran
    // exactly once.
    std::vector<Result> results;
    // Starts true and turns false for good as soon as one completion runs off the GUI thread.
    bool allOnGuiThread = true;

    auto completion() {
        // The lambda captures this, so the Received must outlive every call of the completion;
        // each test keeps it in scope until its checks are done.
        return [this](Result result) {
            allOnGuiThread = allOnGuiThread && app::MainThread::isCurrent();
            results.push_back(std::move(result));
        };
    }
    // Returns false if processEventsUntil gives up before the first result. It does not check that
    // only one result arrived.
    bool waitForOne() {
        return halvern::testing::processEventsUntil([&] { return !results.empty(); });
    }
};

class TrafficBridgeClientTests : public ::testing::Test {
protected:
    // The sink is installed and the shared lines are cleared, so the counts a test takes cover
    // only its own run.
    void SetUp() override {
        previousSink = setLogSink(&captureLine);
        std::lock_guard lock(logMutex);
        logLines.clear();
    }
    void TearDown() override { setLogSink(previousSink); }

    // Signs a copy of the helper binary under the temporary root. The default identity is one the
    // client accepts; AHelperNotSignedAsTheHelperIsNeverTalkedTo passes a different identifier to
    // show that the client refuses it.
    std::unique_ptr<testing::StandInHelper> startHelper(
        const TestIdentity& identity = {TestKey::development, "com.tovesmark.halvern.trafficbridge",
                                        testing::projectTeam}) {
        return std::make_unique<testing::StandInHelper>(
            signing.signedCopy(HALVERN_BRIDGE_STAND_IN, root.path() / "bin" / "helper", identity));
    }

    // Lets queued completions run, then tells whether more arrived than expected.
    void settle() { halvern::testing::processEventsUntil([] { return false; }, 0.2); }

    // Members are built in declaration order, and signing takes root, so root must stay declared
    // first.
    testing::TemporaryRoot root;
    testing::TestSigning signing{root};
    app::Settings settings{defaults::Defaults::standard()};
    // Counts owner-registry publications, through the callback given to the client below. Tests
    // reset it before each case.
    int ownerPublications = 0;
    TrafficBridgeClient client{settings, [this](const ObservedOwnerRegistry&) { ++ownerPublications; }};
    // Time-outs, retries and the back-off move only with this clock. Each test's starts long after the
    // last one's, so that a back-off an earlier test started is over.
    static double laterUptime() {
        // The static keeps its value across fixture instances. The first test's clock starts at
        // 1,000,000 and the second's at 2,000,000, so every back-off from an earlier test has long
        // expired.
        static double start = 0;
        return start += 1'000'000;
    }
    dispatch::TestClock clock{laterUptime()};
    // Runs what is queued for the GUI thread and moves the clock on by a retry's delay.
    std::function<void()> nextRetry = [this] {
        // Queued GUI work runs first, so a failed reply can schedule its retry before the clock
        // jumps by rulePublicationRetryDelay.
        halvern::testing::processEventsUntil([] { return false; }, 0.05);
        clock.advance(rulePublicationRetryDelay);
    };
    // Holds the sink that SetUp replaced, so TearDown can put it back.
    LogSink previousSink = nullptr;
};

// Each case sets the helper's reply to the usage selector. A full reply yields totals, one source
// and one owner publication. Totals alone yield totals but neither sources nor owners. A reply
// without totals, "nil" or "true" yields std::nullopt.
TEST_F(TrafficBridgeClientTests, UsageRepliesAreReadOnceOnTheGuiThreadWithTheirSourcesAndOwners) {
    struct Case {
        std::string answer;
        bool hasTotals;
        std::size_t sources;
        bool publishesOwners;
    };
    const std::vector<Case> cases = {
        {R"(data {"totalsByIdentifier":{"com.a":{"inbound":5,"outbound":7}},"ownerRegistry":{},)"
         R"("sources":[{"bundleIdentifier":"com.a","inbound":5,"outbound":7}]})",
         true, 1, true},
        {R"(data {"totalsByIdentifier":{"com.a":{"inbound":5,"outbound":7}}})", true, 0, false},
        {R"(data {"sources":[]})", false, 0, false},
        {"nil", false, 0, false},
        {"true", false, 0, false},
    };
    auto helper = startHelper();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Reset for each case, since the client and its callback are shared across the loop.
        ownerPublications = 0;
        helper->command("answer " + usageSelector + " " + c.answer);
        Received<std::optional<TrafficTotalsByIdentifier>> received;
        client.requestTrafficUsage(10, 20, received.completion());
        helper->expect("received " + usageSelector + " 10 20");
        ASSERT_TRUE(received.waitForOne());
        // The time-out falls due after the reply: it completes nothing more.
        clock.advance(trafficBridgeCallTimeout);
        settle();
        ASSERT_EQ(received.results.size(), 1u);
        EXPECT_TRUE(received.allOnGuiThread);
        EXPECT_EQ(received.results[0].has_value(), c.hasTotals);
        if (c.hasTotals) {
            EXPECT_EQ(received.results[0]->at("com.a"), (TrafficByteTotals{5, 7}));
            EXPECT_EQ(client.latestTrafficSources().size(), c.sources);
        }
        EXPECT_EQ(ownerPublications, c.publishesOwners ? 1 : 0);
    }
}

// No helper is running yet, so the first query fails; that failure starts the back-off and writes
// exactly one log line.
TEST_F(TrafficBridgeClientTests, AMissingHelperBacksQueriesOffForTwentySecondsAndIsLoggedOncePerStreak) {
    Received<std::optional<TrafficTotalsByIdentifier>> first;
    client.requestTrafficUsage(0, 1, first.completion());
    ASSERT_TRUE(first.waitForOne());
    EXPECT_FALSE(first.results[0]);
    EXPECT_TRUE(halvern::testing::processEventsUntil(
        [] { return loggedLinesHolding("Traffic helper usage query failed") == 1; }));

    // The helper is back, but for twenty seconds nothing goes to it and every query gets its failure.
    auto helper = startHelper();
    // The replies are set up so that a query that slipped through would succeed; unexpectedCalls
    // below shows that none reached the helper.
    helper->command("answer " + usageSelector + R"( data {"totalsByIdentifier":{}})");
    helper->command("answer liveUsageSince:until:withReply: data {\"totalsByIdentifier\":{}}");
    Received<std::optional<TrafficTotalsByIdentifier>> usage;
    Received<std::optional<std::int64_t>> quota;
    Received<std::optional<TrafficBridgeUsageReply>> live;
    Received<std::optional<TrafficDetailsReply>> details;
    bool resetCompleted = false;
    client.requestTrafficUsage(0, 1, usage.completion());
    client.requestQuotaUsage(0, std::nullopt, quota.completion());
    client.requestLiveUsage(0, 1, live.completion());
    // Details fail synchronously during the back-off, while the other request kinds complete later
    // through the event loop.
    client.requestTrafficDetails({"com.a"}, false, 0, details.completion());
    // Details are refused before the call returns.
    ASSERT_EQ(details.results.size(), 1u);
    EXPECT_FALSE(details.results[0]);
    client.resetTrafficLedger([&](bool) { resetCompleted = true; });
    ASSERT_TRUE(halvern::testing::processEventsUntil(
        [&] { return !usage.results.empty() && !quota.results.empty() && !live.results.empty() && resetCompleted; }));
    EXPECT_FALSE(usage.results[0]);
    EXPECT_FALSE(quota.results[0]);
    EXPECT_FALSE(live.results[0]);
    EXPECT_EQ(helper->unexpectedCalls(), std::vector<std::string>{});

    // Once the back-off interval has passed, queries reach the helper again. The log count stays
    // at 1 because the streak logged only once.
    clock.advance(trafficQueryBackoffInterval);
    Received<std::optional<TrafficTotalsByIdentifier>> after;
    client.requestTrafficUsage(0, 1, after.completion());
    helper->expect("received " + usageSelector + " 0 1");
    ASSERT_TRUE(after.waitForOne());
    EXPECT_TRUE(after.results[0]);
    EXPECT_EQ(loggedLinesHolding("Traffic helper usage query failed"), 1u);
}

TEST_F(TrafficBridgeClientTests, ACallTheHelperDoesNotAnswerCompletesOnceAtItsTimeOutWithoutBackingOff) {
    auto helper = startHelper();
    // "silent" makes the helper hold the call without replying, so only the time-out can complete
    // it.
    helper->command("answer " + usageSelector + " silent");
    helper->command("answer clearDomainHistoryWithReply: silent");
    Received<std::optional<TrafficTotalsByIdentifier>> usage;
    Received<bool> cleared;
    client.requestTrafficUsage(0, 1, usage.completion());
    helper->expect("received " + usageSelector + " 0 1");
    client.sendClearDomainHistory(cleared.completion());
    helper->expect("received clearDomainHistoryWithReply:");
    // Gives a reply time to arrive; usage must still be empty before the clock moves.
    settle();
    EXPECT_TRUE(usage.results.empty());
    clock.advance(trafficBridgeCallTimeout);
    ASSERT_TRUE(halvern::testing::processEventsUntil([&] { return !usage.results.empty() && !cleared.results.empty(); }));
    // The late replies reach no one.
    helper->command("release");
    settle();
    EXPECT_EQ(usage.results, std::vector<std::optional<TrafficTotalsByIdentifier>>{std::nullopt});
    EXPECT_EQ(cleared.results, std::vector<bool>{false});
    // A time-out is not a failure of the helper: the next query goes out.
    helper->command("answer " + usageSelector + R"( data {"totalsByIdentifier":{}})");
    Received<std::optional<TrafficTotalsByIdentifier>> next;
    client.requestTrafficUsage(0, 2, next.completion());
    helper->expect("received " + usageSelector + " 0 2");
    ASSERT_TRUE(next.waitForOne());
    EXPECT_TRUE(next.results[0]);
}

// Usage queries reuse one kept connection, so three queries print "connected" once.
TEST_F(TrafficBridgeClientTests, RepeatedQueriesKeepTheirConnectionUntilOneTimesOutAndOtherCallsConnectEachTime) {
    auto helper = startHelper();
    const std::string answered = R"( data {"totalsByIdentifier":{}})";
    helper->command("answer " + usageSelector + answered);
    helper->command("answer " + publishSelector + " true");
    const auto query = [&](int until) {
        Received<std::optional<TrafficTotalsByIdentifier>> usage;
        client.requestTrafficUsage(0, until, usage.completion());
        helper->expect("received " + usageSelector + " 0 " + std::to_string(until));
        if (!usage.waitForOne()) {
            ADD_FAILURE() << "no completion";
            return false;
        }
        return usage.results[0].has_value();
    };
    EXPECT_TRUE(query(1));
    EXPECT_TRUE(query(2));
    EXPECT_TRUE(query(3));
    // countOf also forgets the lines it counted, so each later count covers only its own stage.
    EXPECT_EQ(helper->countOf("connected"), 1u);

    for (int publication = 0; publication < 2; ++publication) {
        Received<bool> published;
        client.publishBlockedIdentifiers({"com.a"}, published.completion(), 0);
        ASSERT_TRUE(published.waitForOne());
        EXPECT_TRUE(published.results[0]);
    }
    // Each publication connects anew: two publications give two "connected" lines.
    EXPECT_EQ(helper->countOf("connected"), 2u);

    // A query the helper leaves unanswered ends the kept connection: the next one connects, and checks the
    // helper, again.
    helper->command("answer " + usageSelector + " silent");
    Received<std::optional<TrafficTotalsByIdentifier>> unanswered;
    client.requestTrafficUsage(0, 4, unanswered.completion());
    helper->expect("received " + usageSelector + " 0 4");
    // The time-out drops the kept connection, so queries 5 and 6 open one new connection between
    // them.
    clock.advance(trafficBridgeCallTimeout);
    ASSERT_TRUE(unanswered.waitForOne());
    EXPECT_FALSE(unanswered.results[0]);
    helper->command("answer " + usageSelector + answered);
    EXPECT_TRUE(query(5));
    EXPECT_TRUE(query(6));
    EXPECT_EQ(helper->countOf("connected"), 1u);
}

TEST_F(TrafficBridgeClientTests, AHelperNotSignedAsTheHelperIsNeverTalkedTo) {
    // The identity carries a different identifier from the one the client expects. Both calls
    // fail, and unexpectedCalls shows that the helper received neither.
    auto helper = startHelper({TestKey::development, "com.tovesmark.halvern", testing::projectTeam});
    helper->command("answer " + usageSelector + R"( data {"totalsByIdentifier":{}})");
    helper->command("answer " + publishSelector + " true");
    Received<std::optional<TrafficTotalsByIdentifier>> usage;
    Received<bool> published;
    client.requestTrafficUsage(0, 1, usage.completion());
    client.publishBlockedIdentifiers({"com.a"}, published.completion(), 0);
    ASSERT_TRUE(halvern::testing::processEventsUntil([&] { return !usage.results.empty() && !published.results.empty(); }));
    EXPECT_FALSE(usage.results[0]);
    EXPECT_FALSE(published.results[0]);
    EXPECT_EQ(helper->unexpectedCalls(), std::vector<std::string>{});
}

TEST_F(TrafficBridgeClientTests, AFailedPublicationIsSentAgainTwoSecondsLaterUntilItsAttemptsRunOut) {
    auto helper = startHelper();
    helper->command("answer " + publishSelector + " false");
    Received<bool> published;
    // With 2 attempts left after the first send, the helper sees the same publication three times:
    // one expect plus two expectWhile rounds.
    client.publishBlockedIdentifiers({"com.b", "com.a"}, published.completion(), 2);
    const std::string sent = "received " + publishSelector +
                             R"( {"blockedIdentifiers":["com.b","com.a"],"historyPolicy":{"recordsDomains":true,"retentionDays":7}})";
    helper->expect(sent);
    for (int retry = 0; retry < 2; ++retry) {
        EXPECT_TRUE(published.results.empty());
        helper->expectWhile(sent, nextRetry);
    }
    ASSERT_TRUE(published.waitForOne());
    // One more retry delay and a settle show that no fourth send happens after the attempts run
    // out.
    clock.advance(rulePublicationRetryDelay);
    settle();
    EXPECT_EQ(published.results, std::vector<bool>{false});
    EXPECT_TRUE(published.allOnGuiThread);
    EXPECT_EQ(helper->unexpectedCalls(), std::vector<std::string>{});
    EXPECT_EQ(loggedLinesHolding("Traffic helper could not publish access rules"), 1u);
    // The identifiers are kept in the order given, com.b before com.a, even though the publication
    // failed.
    EXPECT_EQ(client.latestPublicationIdentifiers(), (std::vector<std::string>{"com.b", "com.a"}));
}

TEST_F(TrafficBridgeClientTests, ANewerPublicationEndsTheRetriesOfAnOlderOne) {
    auto helper = startHelper();
    helper->command("answer " + publishSelector + " false");
    Received<bool> older;
    Received<bool> newer;
    // Both publications get the full coordinatorPublicationAttempts, so the older one would keep
    // retrying if the newer one did not end it.
    client.publishBlockedIdentifiers({"com.old"}, older.completion(), coordinatorPublicationAttempts);
    helper->expect("received " + publishSelector +
                   R"( {"blockedIdentifiers":["com.old"],"historyPolicy":{"recordsDomains":true,"retentionDays":7}})");
    client.publishBlockedIdentifiers({"com.new"}, newer.completion(), coordinatorPublicationAttempts);
    const std::string newerSent = "received " + publishSelector +
                                  R"( {"blockedIdentifiers":["com.new"],"historyPolicy":{"recordsDomains":true,"retentionDays":7}})";
    helper->expect(newerSent);
    settle();
    // The helper now accepts, so the newer publication's retry succeeds. The older one completes
    // with false without being sent again, and no "could not publish" line is logged for either.
    helper->command("answer " + publishSelector + " true");
    helper->expectWhile(newerSent, nextRetry);
    ASSERT_TRUE(halvern::testing::processEventsUntil([&] { return !older.results.empty() && !newer.results.empty(); }));
    EXPECT_EQ(older.results, std::vector<bool>{false});
    EXPECT_EQ(newer.results, std::vector<bool>{true});
    EXPECT_EQ(helper->unexpectedCalls(), std::vector<std::string>{});
    EXPECT_EQ(loggedLinesHolding("could not publish"), 0u);
}

TEST_F(TrafficBridgeClientTests, APublicationCarriesTheStoredHistoryPolicyAndTheCurrentNetwork) {
    const auto network = Uuid::parse("0e4c1a52-3a0b-4c55-9f3e-2d8c1b7a6f10").value();
    struct Case {
        std::optional<defaults::Value> enabled;
        std::optional<defaults::Value> days;
        bool withNetwork;
        bool recordsDomains;
        std::int64_t retentionDays;
        bool logsRetention;
    };
    // The cases run as follows. With nothing stored, the policy is true with 7 days. With false
    // and 30, it is false with 30 days. A string "no" is not a boolean, so it reads as true, with
    // 1 day and a network. With true and 14, the days read as 7 and the substitution is logged.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false, true, 7, false},
        {false, std::int64_t{30}, false, false, 30, false},
        {std::string("no"), std::int64_t{1}, true, true, 1, false},
        // A retention the helper does not keep would stop every publication: it is read as 7.
        {true, std::int64_t{14}, false, true, 7, true},
    };
    auto helper = startHelper();
    helper->command("answer " + publishSelector + " true");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retentionDays);
        c.enabled ? settings.set("halvern.domainHistory.enabled", *c.enabled)
                  : settings.remove("halvern.domainHistory.enabled");
        c.days ? settings.set("halvern.domainHistory.days", *c.days) : settings.remove("halvern.domainHistory.days");
        // The expected networkValidUntil is computed from a second dispatch::wallNow() call, so
        // the check relies on both calls giving the same value.
        client.updateCurrentNetworkID(c.withNetwork ? std::optional(network) : std::nullopt, dispatch::wallNow());
        Received<bool> published;
        client.publishBlockedIdentifiers({"com.a"}, published.completion(), 0);
        ASSERT_TRUE(published.waitForOne());
        EXPECT_EQ(published.results, std::vector<bool>{true});
        TrafficHistoryPolicy expected;
        expected.recordsDomains = c.recordsDomains;
        expected.retentionDays = c.retentionDays;
        if (c.withNetwork) {
            // The parsed network is sent in upper case.
            expected.networkID = "0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10";
            expected.networkValidUntil = dispatch::wallNow() + networkIdentityValidity;
        }
        helper->expect("received " + publishSelector + " " +
                       json::encode(TrafficRulePublication{{"com.a"}, expected}).value());
        // The log count is cumulative across the loop. It becomes 1 only at the last case, the one
        // with 14 days.
        EXPECT_EQ(loggedLinesHolding("Stored history retention of 14 days"), c.logsRetention ? 1u : 0u);
    }
    client.updateCurrentNetworkID(std::nullopt, dispatch::wallNow());
}

TEST_F(TrafficBridgeClientTests, APublicationTooLargeToSendFailsAtOnce) {
    auto helper = startHelper();
    helper->command("answer " + publishSelector + " true");
    // 300 identifiers of 1,000 characters each, about 300,000 bytes, which is too large to send.
    const std::vector<std::string> identifiers(300, std::string(1000, 'x'));
    std::optional<bool> accepted;
    // The completion runs synchronously with false before the call returns, despite the 10
    // attempts allowed; nothing is sent, yet the identifiers are still stored as the latest.
    client.publishBlockedIdentifiers(identifiers, [&](bool result) { accepted = result; }, 10);
    EXPECT_EQ(accepted, false);
    EXPECT_EQ(client.latestPublicationIdentifiers(), identifiers);
    EXPECT_EQ(helper->unexpectedCalls(), std::vector<std::string>{});
}

TEST_F(TrafficBridgeClientTests, QuotaUsageAsksForTheNetworkAndSumsWithoutNegativesOrOverflow) {
    auto helper = startHelper();
    // com.a's inbound is already INT64_MAX, so adding its 5 must saturate; com.b's -7 is dropped
    // and its 3 cannot lift a saturated total.
    helper->command(R"(answer networkUsage:since:until:withReply: data {"totalsByIdentifier":{)"
                    R"("com.a":{"inbound":9223372036854775807,"outbound":5},"com.b":{"inbound":-7,"outbound":3}}})");
    Received<std::optional<std::int64_t>> quota;
    client.requestQuotaUsage(100, Uuid::parse("0e4c1a52-3a0b-4c55-9f3e-2d8c1b7a6f10"), quota.completion());
    // The request carries the upper-cased network, the given start of 100, and the current wall
    // time as its end.
    helper->expect("received networkUsage:since:until:withReply: 0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10 100 " +
                   fmt::format("{}", dispatch::wallNow()));
    ASSERT_TRUE(quota.waitForOne());
    EXPECT_EQ(quota.results[0], std::numeric_limits<std::int64_t>::max());
}

TEST_F(TrafficBridgeClientTests, ALedgerResetCompletesInEveryCase) {
    auto helper = startHelper();
    // A true, false or silent reply must each give exactly one completion; in the silent case the
    // time-out provides it.
    for (const std::string answer : {"true", "false", "silent"}) {
        SCOPED_TRACE(answer);
        helper->command("answer resetLedgerWithReply: " + answer);
        int completions = 0;
        client.resetTrafficLedger([&](bool) { ++completions; });
        helper->expect("received resetLedgerWithReply:");
        clock.advance(trafficBridgeCallTimeout);
        ASSERT_TRUE(halvern::testing::processEventsUntil([&] { return completions > 0; }));
        settle();
        EXPECT_EQ(completions, 1);
    }
    // Sends the reply still held from the silent case.
    helper->command("release");
}

TEST(TrafficBridgeNetwork, TheSameNetworkIsSentAgainOnlyAfterTwentySeconds) {
    const auto home = Uuid::parse("0e4c1a52-3a0b-4c55-9f3e-2d8c1b7a6f10");
    const auto office = Uuid::parse("1e4c1a52-3a0b-4c55-9f3e-2d8c1b7a6f10");
    struct Step {
        std::optional<Uuid> network;
        double now;
        bool publishAgain;
    };
    // The steps are read as follows. None at 1000 is no change. Home at 1000 is new. At 1010, 10
    // seconds later, it is not resent; at 1025, 25 seconds after 1000, it is. At 1030, 5 seconds
    // after 1025, it is not. Office at 1031 and none at 1032 are changes and publish at once. None
    // again at 2000 does not.
    const std::vector<Step> steps = {
        {std::nullopt, 1000, false}, {home, 1000, true},   {home, 1010, false},
        {home, 1025, true},          {home, 1030, false},  {office, 1031, true},
        {std::nullopt, 1032, true},  {std::nullopt, 2000, false},
    };
    testing::TemporaryRoot root;
    app::Settings settings(defaults::Defaults::standard());
    // Built without a publication callback, since only the return value of updateCurrentNetworkID
    // and the current network are checked.
    TrafficBridgeClient client(settings, nullptr);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        EXPECT_EQ(client.updateCurrentNetworkID(step.network, step.now), step.publishAgain);
        // The current network follows every update, whether or not the update asked for a new
        // publication.
        EXPECT_EQ(client.currentNetworkID(), step.network);
    }
}

} // namespace
} // namespace halvern
