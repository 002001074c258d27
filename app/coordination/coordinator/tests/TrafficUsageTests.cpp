#include "app/coordination/coordinator/tests/CoordinatorFixture.h"
#include "app/coordination/built-in/StoredApplication.h"
#include "app/localization/L10n.h"
#include "shared/records/TrafficSourceUsage.h"
#include "shared/ownership/RuleIdentifiers.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace halvern::testing {
namespace {

using Totals = TrafficTotalsByIdentifier;
constexpr std::int64_t maximum = std::numeric_limits<std::int64_t>::max();

class UsageTest : public ::testing::Test, public CoordinatorFixture {
protected:
    // Setup started, traffic control off, the creation's usage query answered with nothing.
    std::unique_ptr<FirewallCoordinator> started() {
        store("halvern.networkControlSetupStarted", defaults::Value(true));
        auto coordinator = make();
        helper.answerUsage(Totals{});
        return coordinator;
    }

    std::optional<TrafficSessionAnchor> storedAnchor() const {
        const auto data = standard.data("halvern.activeTrafficSession");
        if (!data) {
            return std::nullopt;
        }
        return TrafficSessionAnchor::decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    }
};

TEST_F(UsageTest, ASessionFromStartToResetAndEnd) {
    auto coordinator = started();
    coordinator->setTrafficControl(true);
    EXPECT_TRUE(coordinator->isStartingTrafficControl());
    EXPECT_FALSE(coordinator->filterEnabled());
    ASSERT_EQ(helper.usage.size(), 1u);
    const double start = helper.usage.front().since;
    EXPECT_EQ(helper.usage.front().until, start);
    // Control cannot be taken over by a profile meanwhile.
    EXPECT_FALSE(coordinator->applyAutomationProfile(std::nullopt, true));

    helper.answerUsage(Totals{{"com.example.a", {100, 50}}});
    EXPECT_FALSE(coordinator->isStartingTrafficControl());
    EXPECT_TRUE(coordinator->filterEnabled());
    EXPECT_EQ(standard.boolean("halvern.filterEnabled"), true);
    EXPECT_EQ(coordinator->period(), TrafficPeriod::session);
    EXPECT_TRUE(coordinator->isTrafficSessionActive());
    EXPECT_EQ(coordinator->trafficHeaderTitle(), L10n::text("Текущая сессия Halvern"));
    ASSERT_TRUE(storedAnchor());
    EXPECT_EQ(*storedAnchor(), *coordinator->activeTrafficSession());
    EXPECT_EQ(storedAnchor()->startedAt, start);

    // The session's query starts at its start; the first minute's bytes are left out, never below zero.
    ASSERT_EQ(helper.usage.size(), 1u);
    EXPECT_EQ(helper.usage.front().since, start);
    EXPECT_TRUE(coordinator->isTrafficUsageLoading());
    helper.answerUsage(Totals{{"com.example.a", {160, 40}}, {"com.example.b", {10, 0}}});
    EXPECT_FALSE(coordinator->isTrafficUsageLoading());
    EXPECT_EQ(coordinator->trafficByApplication().at("com.example.a"), (TrafficByteTotals{60, 0}));
    EXPECT_EQ(findRow(*coordinator, "com.example.a")->bytes, 60);
    EXPECT_EQ(findRow(*coordinator, "com.example.b")->bytes, 10);
    EXPECT_EQ(coordinator->trafficTotals(), (TrafficByteTotals{70, 0}));
    const auto scope = coordinator->trafficDetailScope("com.example.a");
    EXPECT_TRUE(scope.excludesInitialMinute);
    EXPECT_EQ(scope.since, start);
    EXPECT_EQ(scope.identifiers, std::vector<std::string>{"com.example.a"});

    // A reset the helper did not carry out is reported and leaves the session as it was.
    const auto anchor = coordinator->activeTrafficSession();
    coordinator->resetTrafficHistory();
    ASSERT_EQ(helper.resets.size(), 1u);
    helper.resets.front()(false);
    helper.resets.pop_front();
    EXPECT_EQ(coordinator->trafficUsageError(),
              L10n::text("Не удалось сбросить статистику трафика: служба учёта не ответила."));
    EXPECT_EQ(coordinator->activeTrafficSession(), anchor);
    EXPECT_EQ(storedAnchor(), anchor);
    EXPECT_TRUE(helper.usage.empty());

    // A reset that worked restarts the session with an empty baseline.
    clock.advance(30);
    coordinator->resetTrafficHistory();
    helper.resets.front()(true);
    ASSERT_TRUE(coordinator->activeTrafficSession());
    EXPECT_EQ(coordinator->activeTrafficSession()->startedAt, start + 30);
    EXPECT_TRUE(coordinator->activeTrafficSession()->activationMinuteBaseline.empty());
    EXPECT_EQ(storedAnchor(), coordinator->activeTrafficSession());
    ASSERT_EQ(helper.usage.size(), 1u);
    EXPECT_EQ(helper.usage.front().since, start + 30);
    helper.answerUsage(Totals{});

    // Off: the session ends and the period goes back to today.
    coordinator->setTrafficControl(false);
    EXPECT_FALSE(coordinator->filterEnabled());
    EXPECT_FALSE(coordinator->activeTrafficSession());
    EXPECT_FALSE(standard.object("halvern.activeTrafficSession"));
    EXPECT_EQ(coordinator->period(), TrafficPeriod::today);
    ASSERT_EQ(helper.usage.size(), 1u);
    EXPECT_EQ(helper.usage.front().since, startDate(TrafficPeriod::today, dispatch::wallNow()));
}

// No total grows without traffic. A python3.11 row once went from 2 to 4 MB under "This Session" after
// the filter was turned off from outside: the period stayed This Session and showed today's traffic. This
// Session shows a running session only, whichever way control goes off, and a session counts the same
// after a relaunch; one that ended while the app was not running never comes back.
TEST_F(UsageTest, ThisSessionCountsOnlyItsOwnTrafficAcrossControlChangesAndRelaunches) {
    const std::string python = "org.python.python3.11";
    const Totals beforeTheSession{{python, {2'000'000, 0}}};
    const Totals sinceTheMinuteItBegan{{python, {4'000'000, 0}}};
    // A session started with the bytes its first minute already had, showing what came since.
    const auto runningSession = [&](FirewallCoordinator& coordinator) {
        coordinator.setTrafficControl(true);
        helper.answerUsage(beforeTheSession);
        EXPECT_EQ(coordinator.period(), TrafficPeriod::session);
        helper.answerUsage(sinceTheMinuteItBegan);
        EXPECT_EQ(findRow(coordinator, python)->bytes, 2'000'000);
    };
    const struct {
        const char* what;
        std::function<void(FirewallCoordinator&)> turnOff;
    } ways[] = {
        {"the user", [](FirewallCoordinator& coordinator) { coordinator.setTrafficControl(false); }},
        {"a profile", [](FirewallCoordinator& coordinator) { coordinator.applyAutomationProfile(std::nullopt, false); }},
        {"the filter turned off from outside",
         [](FirewallCoordinator& coordinator) {
             coordinator.setFilterEnforcement({true, true, true, true});
             coordinator.setFilterEnforcement({true, false, false, true});
         }},
    };
    for (const auto& way : ways) {
        auto coordinator = started();
        runningSession(*coordinator);
        way.turnOff(*coordinator);
        EXPECT_FALSE(coordinator->filterEnabled()) << way.what;
        EXPECT_EQ(coordinator->period(), TrafficPeriod::today) << way.what << ": today's traffic under its own name";
        EXPECT_EQ(coordinator->trafficHeaderTitle(), L10n::text("Локальный учёт Halvern")) << way.what;
        ASSERT_FALSE(helper.usage.empty()) << way.what;
        EXPECT_EQ(helper.usage.back().since, startDate(TrafficPeriod::today, dispatch::wallNow())) << way.what;
        helper.failAllUsage();
    }

    // Relaunched with control on: the same session and the same figures.
    {
        auto coordinator = started();
        runningSession(*coordinator);
    }
    {
        auto relaunched = make();
        helper.answerUsage(Totals{});
        ASSERT_TRUE(relaunched->isTrafficSessionActive());
        relaunched->setPeriod(TrafficPeriod::session);
        helper.answerUsage(sinceTheMinuteItBegan);
        EXPECT_EQ(findRow(*relaunched, python)->bytes, 2'000'000);
    }
    // "Halvern --disable-network-filter" while the app was not running stores control as off, and only
    // that: the next launch ends the stored session, which control turned on by a profile does not revive.
    store("halvern.filterEnabled", defaults::Value(false));
    {
        auto relaunched = make();
        helper.failAllUsage();
        EXPECT_FALSE(storedAnchor());
        ASSERT_TRUE(relaunched->applyAutomationProfile(std::nullopt, true));
        EXPECT_FALSE(relaunched->isTrafficSessionActive());
    }
    auto again = make();
    helper.failAllUsage();
    EXPECT_FALSE(again->isTrafficSessionActive());
}

TEST_F(UsageTest, ASessionStartAnsweredLateOrNotAtAll) {
    auto coordinator = started();
    // Turned off again before the helper answered: the answer does not turn it back on.
    coordinator->setTrafficControl(true);
    coordinator->setTrafficControl(false);
    EXPECT_FALSE(coordinator->isStartingTrafficControl());
    helper.usage.front().completion(Totals{});
    helper.usage.pop_front();
    EXPECT_FALSE(coordinator->filterEnabled());
    EXPECT_FALSE(coordinator->activeTrafficSession());
    EXPECT_FALSE(standard.object("halvern.activeTrafficSession"));
    EXPECT_NE(coordinator->period(), TrafficPeriod::session);
    helper.failAllUsage();

    // No answer: the text, control stays off, and the user can try again.
    coordinator->setTrafficControl(true);
    helper.answerUsage(std::nullopt);
    EXPECT_FALSE(coordinator->filterEnabled());
    EXPECT_FALSE(coordinator->isStartingTrafficControl());
    EXPECT_EQ(coordinator->trafficUsageError(),
              L10n::text("Не удалось начать сессию: служба учёта не ответила. Попробуйте ещё раз."));
    coordinator->setTrafficControl(true);
    EXPECT_TRUE(coordinator->isStartingTrafficControl());
}

TEST_F(UsageTest, PeriodsAndSuspension) {
    auto coordinator = make();
    // A period change while the query is out: its reply is dropped and the new period asked at once.
    coordinator->setPeriod(TrafficPeriod::lastHour);
    ASSERT_EQ(helper.usage.size(), 1u);
    helper.answerUsage(Totals{{"com.example.a", {5, 5}}});
    EXPECT_TRUE(coordinator->isTrafficUsageLoading());
    EXPECT_TRUE(coordinator->trafficByApplication().empty());
    ASSERT_EQ(helper.usage.size(), 1u);
    EXPECT_EQ(helper.usage.front().since, dispatch::wallNow() - 3600);
    // Single flight.
    coordinator->refreshTraffic();
    EXPECT_EQ(helper.usage.size(), 1u);
    helper.answerUsage(Totals{{"com.example.a", {5, 5}}});
    EXPECT_FALSE(coordinator->isTrafficUsageLoading());
    EXPECT_EQ(coordinator->trafficTotals(), (TrafficByteTotals{5, 5}));

    // While suspended, a failure and a reply wait for the resume.
    coordinator->setTrafficPresentationUpdatesSuspended(true);
    coordinator->refreshTraffic();
    helper.answerUsage(std::nullopt);
    EXPECT_FALSE(coordinator->trafficUsageError());
    coordinator->setTrafficPresentationUpdatesSuspended(false);
    EXPECT_EQ(coordinator->trafficUsageError(), L10n::text("Не удалось обновить трафик. Повторяем…"));

    coordinator->setTrafficPresentationUpdatesSuspended(true);
    coordinator->refreshTraffic();
    helper.answerUsage(Totals{{"com.example.a", {7, 7}}});
    EXPECT_EQ(coordinator->trafficTotals(), (TrafficByteTotals{5, 5}));
    coordinator->setTrafficPresentationUpdatesSuspended(false);
    EXPECT_EQ(coordinator->trafficTotals(), (TrafficByteTotals{7, 7}));
    EXPECT_FALSE(coordinator->trafficUsageError());

    // A reply kept from before a period change is not shown; the new period is asked instead.
    coordinator->setTrafficPresentationUpdatesSuspended(true);
    coordinator->refreshTraffic();
    helper.answerUsage(Totals{{"com.example.a", {9, 9}}});
    coordinator->setPeriod(TrafficPeriod::year);
    helper.answerUsage(Totals{{"com.example.a", {11, 11}}});
    coordinator->setTrafficPresentationUpdatesSuspended(false);
    EXPECT_EQ(coordinator->trafficTotals(), (TrafficByteTotals{11, 11}));
}

TEST_F(UsageTest, ObservedIdentifiersAreShownUnderTheirRows) {
    auto coordinator = make();
    MonitoredApplication unattributed;
    helper.answerUsage(Totals{{"com.apple.icloud.findmydeviced", {5, 5}},
                              {std::string(rules::systemUnattributed), {3, 0}},
                              {"com.tovesmark.halvern.system.services", {1, 0}}});
    // Find My's built-in row shows the traffic the extension files under its service group, which its
    // switch publishes.
    const std::string findMy = "com.apple.findmy";
    EXPECT_EQ(coordinator->trafficByApplication().at(findMy), (TrafficByteTotals{5, 5}));
    const auto* group = findRow(*coordinator, findMy);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->bytes, 10);
    EXPECT_FALSE(findRow(*coordinator, "com.tovesmark.halvern.system.find-my"));
    EXPECT_EQ(findRow(*coordinator, "com.tovesmark.halvern.system.services")->bytes, 4);
    EXPECT_FALSE(findRow(*coordinator, std::string(rules::systemUnattributed)));
    EXPECT_FALSE(findRow(*coordinator, "com.apple.icloud.findmydeviced"));

    // The detail scope of a group holds the members that show under it.
    helper.sources = {"com.apple.icloud.findmydeviced", "com.example.other"};
    const auto scope = coordinator->trafficDetailScope(findMy);
    EXPECT_FALSE(scope.excludesInitialMinute);
    EXPECT_NE(std::find(scope.identifiers.begin(), scope.identifiers.end(), "com.apple.icloud.findmydeviced"),
              scope.identifiers.end());
    EXPECT_EQ(std::find(scope.identifiers.begin(), scope.identifiers.end(), "com.example.other"), scope.identifiers.end());
}

TEST_F(UsageTest, ABuiltInRowFiledUnderAServiceGroupBlocksAndShowsThatGroup) {
    store("halvern.filterEnabled", defaults::Value(true));
    auto coordinator = make();
    const std::string notes = "com.apple.Notes";
    const std::string filedUnder = "com.tovesmark.halvern.system.notes";
    ASSERT_TRUE(findRow(*coordinator, notes));
    ASSERT_FALSE(findRow(*coordinator, filedUnder));

    // Blocking the row publishes the identifier the extension files Notes' traffic under.
    coordinator->setAccess(notes, false);
    const auto& published = helper.lastPublished();
    EXPECT_NE(std::find(published.begin(), published.end(), filedUnder), published.end());

    // That identifier's traffic shows under the row, which stays in the list with its decision.
    helper.answerUsage(Totals{{filedUnder, {7, 3}}});
    const auto* row = findRow(*coordinator, notes);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->bytes, 10);
    EXPECT_FALSE(row->isAllowed);
    EXPECT_FALSE(findRow(*coordinator, filedUnder));
}

// A built-in application that was not found has no switch until traffic comes under its own identifier:
// from then on its switch blocks what the extension files under that identifier, and a stored block is
// published again.
TEST_F(UsageTest, ABuiltInRowWithoutItsApplicationIsEnforcedOnceTrafficComesUnderItsIdentifier) {
    const std::string telegram = "com.tdesktop.Telegram";
    store("halvern.filterEnabled", defaults::Value(true));
    store("halvern.rule." + telegram, defaults::Value(false));
    auto coordinator = make();
    ASSERT_TRUE(findRow(*coordinator, telegram));
    EXPECT_FALSE(isEnforceable(*findRow(*coordinator, telegram)));

    helper.answerUsage(Totals{{telegram, {6, 4}}});
    const auto* row = findRow(*coordinator, telegram);
    ASSERT_TRUE(row);
    EXPECT_EQ(filterIdentity(*row), telegram);
    EXPECT_FALSE(row->isAllowed);
    auto published = helper.lastPublished();
    EXPECT_NE(std::find(published.begin(), published.end(), telegram), published.end());

    coordinator->setAccess(telegram, true);
    published = helper.lastPublished();
    EXPECT_EQ(std::find(published.begin(), published.end(), telegram), published.end());
}

TEST_F(UsageTest, AFoldedRuleFollowsTheUsersLaterDecision) {
    store("halvern.filterEnabled", defaults::Value(true));
    store("halvern.rule.com.adobe.AIRobin", defaults::Value(false));
    auto coordinator = make();
    coordinator->addApplications({"com.adobe.illustrator", "Illustrator", "/Applications/Illustrator.app"});
    ASSERT_TRUE(findRow(*coordinator, "com.adobe.illustrator")->isAllowed);

    // The component's stored block is folded into the row that governs it, and published.
    helper.answerUsage(Totals{{"com.adobe.AIRobin", {1, 1}}});
    EXPECT_FALSE(findRow(*coordinator, "com.adobe.illustrator")->isAllowed);
    EXPECT_EQ(storedRule("com.adobe.illustrator"), false);
    const auto& published = helper.lastPublished();
    EXPECT_NE(std::find(published.begin(), published.end(), "com.adobe.illustrator"), published.end());
    EXPECT_NE(std::find(published.begin(), published.end(), "com.adobe.AIRobin"), published.end());

    // The user allows the row: the folded key takes the same value, so the next reply keeps it allowed.
    coordinator->setAccess("com.adobe.illustrator", true);
    EXPECT_EQ(storedRule("com.adobe.AIRobin"), true);
    coordinator->refreshTraffic();
    helper.answerUsage(Totals{{"com.adobe.AIRobin", {2, 2}}});
    EXPECT_TRUE(findRow(*coordinator, "com.adobe.illustrator")->isAllowed);
    EXPECT_TRUE(helper.lastPublished().empty());
}

TEST_F(UsageTest, StoredRowsSurviveUsageAndKeepTheirFilterIdentity) {
    auto coordinator = make();
    // A user-added row that a reply shows under another row leaves the list but not the storage.
    coordinator->addApplications({"com.apple.photoanalysisd", "Photo Analysis", "/x/Analysis.app"});
    coordinator->addApplications({"com.apple.Photos", "Photos", "/System/Applications/Photos.app"});
    helper.answerUsage(Totals{{"com.apple.photoanalysisd", {1, 1}}, {"com.example.seen", {4, 4}}});
    EXPECT_FALSE(findRow(*coordinator, "com.apple.photoanalysisd"));
    const auto* seen = findRow(*coordinator, "com.example.seen");
    ASSERT_TRUE(seen);
    const auto seenIdentity = seen->filterRuleIdentifier;
    coordinator->addApplications({"com.example.later", "Later", "/Applications/Later.app"});
    std::vector<std::string> stored;
    for (const auto& application : loadAddedApplications(standard)) {
        stored.push_back(application.id);
    }
    EXPECT_NE(std::find(stored.begin(), stored.end(), "com.apple.photoanalysisd"), stored.end());
    EXPECT_NE(std::find(stored.begin(), stored.end(), "com.example.later"), stored.end());

    // The observed row comes back at the next launch with the filter identity it had.
    auto again = make();
    const auto* back = findRow(*again, "com.example.seen");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->filterRuleIdentifier, seenIdentity);
}

TEST_F(UsageTest, ByteCountsSaturate) {
    auto coordinator = make();
    coordinator->setPeriod(TrafficPeriod::session);
    helper.failAllUsage();
    coordinator->refreshTraffic();
    helper.answerUsage(Totals{{"com.example.a", {maximum, maximum}},
                              {"com.example.b", {maximum, -5}},
                              {"com.example.c", {std::numeric_limits<std::int64_t>::min(), 1}}});
    EXPECT_EQ(coordinator->trafficTotals(), (TrafficByteTotals{maximum, maximum}));
    EXPECT_EQ(findRow(*coordinator, "com.example.a")->bytes, maximum);
    EXPECT_EQ(coordinator->trafficByApplication().at("com.example.c"), (TrafficByteTotals{0, 1}));
    const auto rates = coordinator->liveProcessSummaries(coordinator->trafficByApplication(), std::nullopt, 0.5);
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(rates.front().inboundPerSecond, maximum);
}

TEST_F(UsageTest, AnUnchangedReplyAnnouncesNothing) {
    auto coordinator = make();
    const auto answer = [&](const Totals& totals) {
        coordinator->refreshTraffic();
        while (!helper.usage.empty()) {
            helper.answerUsage(totals);
        }
    };
    answer(Totals{{"com.example.a", {100, 50}}});
    QSignalSpy applications(coordinator.get(), &FirewallCoordinator::applicationsChanged);
    QSignalSpy traffic(coordinator.get(), &FirewallCoordinator::trafficTotalsChanged);
    QSignalSpy filter(coordinator.get(), &FirewallCoordinator::filterEnabledChanged);
    answer(Totals{{"com.example.a", {100, 50}}});
    coordinator->setFilterEnabled(coordinator->filterEnabled());
    EXPECT_EQ(applications.count(), 0);
    EXPECT_EQ(traffic.count(), 0);
    EXPECT_EQ(filter.count(), 0);
    answer(Totals{{"com.example.a", {101, 50}}});
    EXPECT_EQ(applications.count(), 1);
    EXPECT_EQ(traffic.count(), 1);
}

TEST_F(UsageTest, LiveProcessSummaries) {
    auto coordinator = make();
    coordinator->addApplications({"com.example.app", "App", "/Applications/App.app"});
    const Totals totals{{"com.example.app", {3, 0}}, {"com.example.other", {100, 100}}, {"com.example.none", {0, 0}},
                        {"com.apple.icloud.findmydeviced", {4, 0}}, {"com.apple.icloud.searchpartyd", {-7, 2}}};
    struct Case {
        double seconds;
        std::optional<std::size_t> limit;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases{
        {0, std::nullopt, {}},
        {-1, std::nullopt, {}},
        {2, std::nullopt, {"com.example.other", "com.tovesmark.halvern.system.find-my", "com.example.app"}},
        {2, 1, {"com.example.other"}},
        {2, 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (const auto& rate : coordinator->liveProcessSummaries(totals, c.limit, c.seconds)) {
            ids.push_back(rate.id);
        }
        EXPECT_EQ(ids, c.ids) << c.seconds;
    }
    const auto rates = coordinator->liveProcessSummaries(totals, std::nullopt, 2);
    const auto app = std::find_if(rates.begin(), rates.end(), [](const auto& r) { return r.id == "com.example.app"; });
    ASSERT_NE(app, rates.end());
    EXPECT_EQ(*app, (LiveProcessRate{"com.example.app", "App", "/Applications/App.app", "app.fill", 3, 1, 0}));
    // Without a row yet, named and drawn as the row its traffic will make: an identifier nothing names
    // stays itself, a program is its file's name.
    const auto other = coordinator->liveProcessRate("com.example.other", 100, 100, 2);
    EXPECT_EQ(other,
              (LiveProcessRate{"com.example.other", "com.example.other", std::nullopt, "gearshape.2.fill", 200, 50, 50}));
    const auto curl = coordinator->liveProcessRate("path./usr/bin/curl", 100, 0, 2);
    EXPECT_EQ(curl, (LiveProcessRate{"path./usr/bin/curl", "curl", std::nullopt, "terminal.fill", 100, 50, 0}));
}

// A row's tooltip names the programs its bytes came from as the panel names them, never by the rule
// identifier the filter knows them by.
TEST_F(UsageTest, SourceLinesNameTheirSourcesAsThePanelDoes) {
    auto coordinator = make();
    coordinator->addApplications({"com.example.app", "App", "/Applications/App.app"});
    helper.answerUsage(Totals{{"path./usr/bin/curl", {3'000'000, 1'000'000}}, {"com.example.app", {4'000, 0}}});
    ASSERT_TRUE(findRow(*coordinator, "path./usr/bin/curl"));
    const auto curl = findRow(*coordinator, "path./usr/bin/curl")->name;
    ASSERT_EQ(curl, "curl");
    auto source = [](std::string identifier, std::int64_t bytes, std::optional<std::string> signing,
                     std::optional<std::string> unresolved = std::nullopt) {
        TrafficSourceEvidence evidence;
        evidence.signingIdentifier = std::move(signing);
        evidence.tokenKind = "process";
        evidence.unresolvedReason = std::move(unresolved);
        return TrafficSourceUsage{std::move(identifier), bytes, 0, evidence};
    };
    const std::vector<TrafficSourceUsage> sources = {
        source("path./usr/bin/curl", 4'000'000, "path./usr/bin/curl"),
        source("com.example.app", 2'000, "com.example.app"),
        source("com.example.app", 1'500, "path./opt/app/crash-reporter"),
        source("com.example.app", 1'000, "com.example.unnamed"),
        source("com.example.app", 500, std::nullopt, "resolution-timeout"),
    };
    struct Case {
        const char* row;
        std::string text;
    };
    const Case cases[] = {
        {"path./usr/bin/curl", "curl: 4 MB"},
        {"com.example.app", "App: 2 KB\ncrash-reporter: 1.5 KB\ncom.example.unnamed: 1 KB\nProcess identification timed out: 0.5 KB"},
        {"com.example.other", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(coordinator->trafficSourceRows(c.row, sources), c.text) << c.row;
    }
}

} // namespace
} // namespace halvern::testing
