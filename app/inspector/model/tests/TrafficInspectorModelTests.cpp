/*
 * Tests TrafficInspectorModel against InspectorHelperStandIn, whose queries, publications and
 * clearings stay pending until the test completes them, and a test clock whose advance wakes the
 * model's next pass. Refreshing asks for details at once and then once per pass. It does not ask
 * while a query is outstanding, while a history change or clearing is busy, or while presentation
 * is suspended. A reply applies only if its epoch, coordinator, period and session still match.
 * History changes are stored before publication, restored on refusal and applied on confirmation.
 */
#include "app/inspector/model/TrafficInspectorModel.h"
#include "app/inspector/model/tests/InspectorHelperStandIn.h"

#include "app/localization/L10n.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/TemporaryRoot.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace halvern {
namespace {

// The single internet record to example.com equals the whole period total, so the model gets one
// destination and nothing uncovered.
TrafficDetailsReply replyOf(std::int64_t inbound, std::int64_t outbound) {
    TrafficDetailsReply reply;
    reply.totals["com.example.app"] = {inbound, outbound};
    reply.sampledAt = 1'700'000'100.0;
    TrafficDetailRecord record;
    record.bundleIdentifier = "com.example.app";
    record.connection.hostname = "example.com";
    record.connection.scope = TrafficNetworkScope::internet;
    record.inbound = inbound;
    record.outbound = outbound;
    reply.records.push_back(record);
    return reply;
}

class TrafficInspectorModelTest : public ::testing::Test {
protected:
    // Settings live in a fresh temporary file, so the history keys start absent. They are created
    // before the model because services() copies the settings pointer.
    TrafficInspectorModelTest() {
        L10n::State::shared().setLanguage(HalvernLanguage::english);
        helper.settings = std::make_shared<app::Settings>(std::make_shared<defaults::Defaults>(root.path() / "standard.sqlite", false));
        model = std::make_unique<TrafficInspectorModel>(helper.services());
        application.id = "com.example.app";
        application.name = "Example";
    }

    // Moves the clock past one refresh interval and lets the woken pass run.
    void nextPass() {
        clock.advance(TrafficInspectorModel::refreshInterval);
        // The clock runs the wake-up before it returns; it reaches the GUI thread as a queued call.
        QCoreApplication::processEvents();
    }

    dispatch::TestClock clock;
    testing::TemporaryRoot root;
    testing::InspectorHelperStandIn helper;
    std::unique_ptr<TrafficInspectorModel> model;
    MonitoredApplication application;
};

TEST_F(TrafficInspectorModelTest, AsksAtOnceThenEveryIntervalAndLoadsUntilTheFirstReply) {
    // The scope has two identifiers, excludesInitialMinute set and its own since time, and the
    // query must carry all three unchanged.
    helper.scope = {{"com.example.app", "com.tovesmark.halvern.system-unattributed"}, true, {}, 1'699'999'000.0};
    model->startRefreshing(application);
    ASSERT_EQ(helper.detailQueries.size(), 1u);
    EXPECT_EQ(helper.detailQueries[0].identifiers, helper.scope.identifiers);
    EXPECT_TRUE(helper.detailQueries[0].excludesInitialMinute);
    EXPECT_EQ(helper.detailQueries[0].since, 1'699'999'000.0);
    EXPECT_TRUE(model->isLoading());

    // An outstanding query holds back the next one.
    nextPass();
    EXPECT_EQ(helper.detailQueries.size(), 1u);
    EXPECT_TRUE(model->isLoading());

    helper.answer(0, replyOf(1000, 500));
    EXPECT_FALSE(model->isLoading());
    EXPECT_TRUE(model->isAvailable());
    EXPECT_EQ(model->totals(), (TrafficDetailTotals{1000, 500}));
    EXPECT_EQ(model->sampledAt(), 1'700'000'100.0);

    nextPass();
    EXPECT_EQ(helper.detailQueries.size(), 2u);

    // After stopping, a late reply to the second query is not applied, and the following pass asks
    // nothing.
    model->stopRefreshing();
    helper.answer(1, std::nullopt);
    nextPass();
    EXPECT_EQ(helper.detailQueries.size(), 2u);
}

TEST_F(TrafficInspectorModelTest, AReplyWithNothingNewChangesOnlyTheSampleTime) {
    model->startRefreshing(application);
    helper.answer(0, replyOf(1000, 500));
    int details = 0;
    int samples = 0;
    QObject::connect(model.get(), &TrafficInspectorModel::detailsChanged, [&] { ++details; });
    QObject::connect(model.get(), &TrafficInspectorModel::sampledAtChanged, [&] { ++samples; });

    nextPass();
    auto same = replyOf(1000, 500);
    same.sampledAt += 2;
    // This reply differs only by a sampledAt two seconds later, so only sampledAtChanged fires.
    // The next reply's one extra inbound byte fires detailsChanged.
    helper.answer(1, same);
    EXPECT_EQ(details, 0);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(model->sampledAt(), same.sampledAt);

    nextPass();
    helper.answer(2, replyOf(1001, 500));
    EXPECT_EQ(details, 1);
}

// Each condition under which a reply is dropped, set between the query and its reply.
struct AcceptanceCase {
    const char* name;
    TrafficPeriod period;
    // Runs after the query is sent and before its reply, changing the one condition that the case
    // tests.
    std::function<void(testing::InspectorHelperStandIn&, TrafficInspectorModel&)> between;
    bool applied;
    bool stillLoading;
    bool inProgressAfter;
};

TEST_F(TrafficInspectorModelTest, AcceptsARepliesOnlyForTheCurrentEpochPeriodAndSession) {
    // Each dropped reply leaves the model loading with no query in progress, so the next pass can
    // ask again. Moving the scope's since drops a reply for the session period but not one for
    // today.
    const AcceptanceCase cases[] = {
        {"current", TrafficPeriod::today, [](auto&, auto&) {}, true, false, false},
        {"current session", TrafficPeriod::session, [](auto&, auto&) {}, true, false, false},
        {"new epoch", TrafficPeriod::today, [](auto&, auto& m) { m.beginLoading(); }, false, true, false},
        {"coordinator gone", TrafficPeriod::today, [](auto& h, auto&) { *h.coordinatorExists = false; }, false,
         true, false},
        {"panel hidden", TrafficPeriod::today, [](auto& h, auto&) { h.suspended = true; }, false, true, false},
        {"other period", TrafficPeriod::today, [](auto& h, auto&) { h.period = TrafficPeriod::week; }, false, true,
         false},
        {"new session", TrafficPeriod::session, [](auto& h, auto&) { h.scope.since += 60; }, false, true, false},
        {"new day without a session elsewhere", TrafficPeriod::today, [](auto& h, auto&) { h.scope.since += 86400; },
         true, false, false},
    };
    for (const auto& acceptance : cases) {
        SCOPED_TRACE(acceptance.name);
        testing::InspectorHelperStandIn standIn;
        standIn.settings = helper.settings;
        standIn.period = acceptance.period;
        TrafficInspectorModel inspector(standIn.services());
        inspector.startRefreshing(application);
        ASSERT_EQ(standIn.detailQueries.size(), 1u);
        acceptance.between(standIn, inspector);
        standIn.answer(0, replyOf(10, 20));
        EXPECT_EQ(inspector.totals(), acceptance.applied ? (TrafficDetailTotals{10, 20}) : TrafficDetailTotals());
        EXPECT_EQ(inspector.isAvailable(), acceptance.applied);
        EXPECT_EQ(inspector.isLoading(), acceptance.stillLoading);
        EXPECT_EQ(inspector.requestInProgress(), acceptance.inProgressAfter);
        inspector.stopRefreshing();
    }
}

TEST_F(TrafficInspectorModelTest, AReplyAfterTheModelWentChangesNothing) {
    model->startRefreshing(application);
    // The pending completion must not reach the destroyed model, and no pass wakes afterwards.
    model.reset();
    helper.answer(0, replyOf(1, 1));
    nextPass();
    EXPECT_EQ(helper.detailQueries.size(), 1u);
}

TEST_F(TrafficInspectorModelTest, NoReplyTurnsUnavailableKeepingTheLastRowsAndAsksAgain) {
    model->startRefreshing(application);
    helper.answer(0, replyOf(1000, 500));
    ASSERT_EQ(model->destinations().size(), 1u);

    helper.backingOff = true;
    nextPass();
    EXPECT_FALSE(model->isLoading());
    EXPECT_FALSE(model->isAvailable());
    EXPECT_FALSE(model->requestInProgress());
    EXPECT_EQ(model->destinations().size(), 1u);
    EXPECT_EQ(model->totals(), (TrafficDetailTotals{1000, 500}));

    helper.backingOff = false;
    nextPass();
    ASSERT_EQ(helper.detailQueries.size(), 2u);
    helper.answer(1, replyOf(2000, 500));
    EXPECT_TRUE(model->isAvailable());
}

TEST_F(TrafficInspectorModelTest, APassAsksNothingWhileBusyHiddenOrAsking) {
    const std::pair<const char*, std::function<void()>> holds[] = {
        {"history change pending", [&] { model->applyHistoryPolicy(false, 7); }},
        {"clearing", [&] { model->clearDomainHistory(); }},
        {"panel hidden", [&] { helper.suspended = true; }},
    };
    for (const auto& [name, hold] : holds) {
        SCOPED_TRACE(name);
        // The helper and model are rebuilt for each hold, with settings in a new file, so no hold
        // leaks into the next.
        helper = {};
        helper.hasPublishedRules = true;
        helper.settings = std::make_shared<app::Settings>(std::make_shared<defaults::Defaults>(root.path() / (std::string(name) + ".sqlite"), false));
        model = std::make_unique<TrafficInspectorModel>(helper.services());
        hold();
        model->startRefreshing(application);
        nextPass();
        // Not even the immediate first query is sent.
        EXPECT_TRUE(helper.detailQueries.empty());
        model->stopRefreshing();
    }
}

TEST_F(TrafficInspectorModelTest, ARestartedCycleNeverAppliesAReplyOfTheCycleBefore) {
    model->startRefreshing(application);
    model->stopRefreshing();
    model->startRefreshing(application);
    // The new epoch asks at once although the old query is still out.
    ASSERT_EQ(helper.detailQueries.size(), 2u);

    helper.answer(1, replyOf(200, 200));
    // Query 0's reply comes after the new cycle's reply and must not overwrite 200/200.
    helper.answer(0, replyOf(100, 100));
    EXPECT_EQ(model->totals(), (TrafficDetailTotals{200, 200}));

    // And the other way round: the old reply first leaves the new query outstanding.
    model->stopRefreshing();
    model->startRefreshing(application);
    ASSERT_EQ(helper.detailQueries.size(), 3u);
    model->stopRefreshing();
    model->startRefreshing(application);
    ASSERT_EQ(helper.detailQueries.size(), 4u);
    // A reply from an earlier cycle ends neither the current cycle's loading nor its outstanding
    // query.
    helper.answer(2, replyOf(300, 300));
    EXPECT_TRUE(model->isLoading());
    EXPECT_TRUE(model->requestInProgress());
    helper.answer(3, replyOf(400, 400));
    EXPECT_EQ(model->totals(), (TrafficDetailTotals{400, 400}));

    // Only the running cycle wakes: one pass per interval, not one per start.
    nextPass();
    EXPECT_EQ(helper.detailQueries.size(), 5u);
}

class HistorySettingsTest : public TrafficInspectorModelTest {
protected:
    // Rules count as published, so history changes are sent at once unless a test says otherwise.
    HistorySettingsTest() { helper.hasPublishedRules = true; }

    std::optional<bool> storedEnabled() const { return helper.settings->boolean("halvern.domainHistory.enabled"); }
    std::optional<std::int64_t> storedDays() const { return helper.settings->integer("halvern.domainHistory.days"); }
};

TEST_F(HistorySettingsTest, ASuccessfulChangeIsStoredBeforeItsPublicationAndAppliedWhenConfirmed) {
    model->startRefreshing(application);
    helper.answer(0, replyOf(1000, 500));
    ASSERT_EQ(model->destinations().size(), 1u);
    nextPass();
    ASSERT_EQ(helper.detailQueries.size(), 2u);

    // Storing comes first, so the publication's snapshot already shows enabled as false and days
    // as 7.
    model->applyHistoryPolicy(false, 7);
    ASSERT_TRUE(model->pendingHistoryPolicy());
    EXPECT_FALSE(model->pendingHistoryPolicy()->recordsDomains);
    EXPECT_TRUE(model->isBusy());
    ASSERT_EQ(helper.publications.size(), 1u);
    EXPECT_EQ(helper.publications[0].storedEnabled, false);
    EXPECT_EQ(helper.publications[0].storedDays, 7);

    // A second change or a clearing while busy is ignored.
    model->applyHistoryPolicy(true, 30);
    model->clearDomainHistory();
    EXPECT_EQ(helper.publications.size(), 1u);
    EXPECT_TRUE(helper.clearings.empty());

    const auto generation = model->requestGeneration();
    helper.publications[0].completion(true);
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(model->policy().recordsDomains);
    // The confirmed change empties the destination rows.
    EXPECT_TRUE(model->destinations().empty());
    EXPECT_EQ(model->operationMessage(), "History settings applied.");
    EXPECT_FALSE(model->operationError());
    EXPECT_EQ(storedEnabled(), false);
    // The outstanding reply belongs to the ended epoch; the next pass asks at once.
    EXPECT_EQ(model->requestGeneration(), generation + 1);
    helper.answer(1, replyOf(5, 5));
    // Totals stay at 1000/500, because query 1's reply belongs to the ended epoch.
    EXPECT_EQ(model->totals(), (TrafficDetailTotals{1000, 500}));
    nextPass();
    EXPECT_EQ(helper.detailQueries.size(), 3u);
}

TEST_F(HistorySettingsTest, ARefusedChangePutsTheStoredSettingsBack) {
    // Before: one key stored, the other absent; both must come back exactly so.
    helper.settings->set("halvern.domainHistory.enabled", true);
    const auto before = model->policy();

    model->applyHistoryPolicy(true, 30);
    ASSERT_EQ(helper.publications.size(), 1u);
    // Days of 30 was stored for the publication and must be absent again after the refusal.
    EXPECT_EQ(helper.publications[0].storedDays, 30);
    helper.publications[0].completion(false);

    EXPECT_EQ(storedEnabled(), true);
    EXPECT_EQ(storedDays(), std::nullopt);
    EXPECT_EQ(model->policy(), before);
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(model->operationError(), "Could not confirm the change. The last service settings are shown; try again.");
    EXPECT_FALSE(model->operationMessage());
}

TEST_F(HistorySettingsTest, ARefusalAfterThePageWentStillPutsTheSettingsBack) {
    model->applyHistoryPolicy(false, 1);
    ASSERT_EQ(helper.publications.size(), 1u);
    model.reset();
    // The completion restores the settings even though the model was destroyed first.
    helper.publications[0].completion(false);
    EXPECT_EQ(storedEnabled(), std::nullopt);
    EXPECT_EQ(storedDays(), std::nullopt);
}

TEST_F(HistorySettingsTest, AChangeWaitsForTheCoordinatorsFirstPublicationAndNeverSendsAnEmptyList) {
    helper.hasPublishedRules = false;
    model->startRefreshing(application);
    model->applyHistoryPolicy(false, 7);
    EXPECT_TRUE(helper.publications.empty());
    EXPECT_EQ(storedEnabled(), std::nullopt);
    EXPECT_TRUE(model->isBusy());

    // Before the first publication the change waits: nothing is stored or sent, and the busy model
    // asks for no details. The pass after rules appear sends it.
    nextPass();
    nextPass();
    EXPECT_TRUE(helper.publications.empty());
    EXPECT_EQ(helper.detailQueries.size(), 1u);

    helper.hasPublishedRules = true;
    nextPass();
    ASSERT_EQ(helper.publications.size(), 1u);
    EXPECT_EQ(helper.publications[0].storedEnabled, false);
    helper.publications[0].completion(true);
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(model->policy().recordsDomains);
}

TEST_F(HistorySettingsTest, AnInvalidRetentionIsIgnoredWithoutText) {
    // 14 days is refused silently, so nothing is stored, sent or reported.
    model->applyHistoryPolicy(true, 14);
    EXPECT_FALSE(model->isBusy());
    EXPECT_TRUE(helper.publications.empty());
    EXPECT_FALSE(model->operationError());
    EXPECT_FALSE(model->operationMessage());
    EXPECT_EQ(storedDays(), std::nullopt);
}

TEST_F(HistorySettingsTest, ClearingEmptiesTheDestinationsOnSuccessAndKeepsThemOnFailure) {
    model->startRefreshing(application);
    helper.answer(0, replyOf(1000, 500));

    model->clearDomainHistory();
    EXPECT_TRUE(model->isClearingHistory());
    // A history change is ignored while a clearing is pending.
    model->applyHistoryPolicy(false, 7);
    EXPECT_TRUE(helper.publications.empty());
    ASSERT_EQ(helper.clearings.size(), 1u);
    helper.clearings[0](false);
    EXPECT_FALSE(model->isClearingHistory());
    EXPECT_EQ(model->destinations().size(), 1u);
    EXPECT_EQ(model->operationError(), "Could not confirm clearing. Check the history and try again.");

    model->clearDomainHistory();
    // Starting a new clearing drops the previous error.
    EXPECT_FALSE(model->operationError());
    ASSERT_EQ(helper.clearings.size(), 2u);
    helper.clearings[1](true);
    EXPECT_TRUE(model->destinations().empty());
    // The remaining source row is the residual row for the whole 1000/500, since the reply has no
    // sources.
    EXPECT_EQ(model->sources().size(), 1u);
    EXPECT_EQ(model->operationMessage(), "Server-name history cleared.");
}

} // namespace
} // namespace halvern
