// The client against the real helper under a temporary root. This test program is signed as the app, so
// that the helper admits it to both of its services.
#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/coordination/filter-service/HelperSavedFilterManager.h"
#include "app/coordination/filter-service/NetworkFilterService.h"

#include "app/platform/settings/Settings.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "shared/bridge/TrafficBridgeCall.h"
#include "tests/end-to-end/support/TrafficBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace halvern {
namespace {

TEST(TrafficBridgeClientWithTheHelper, EveryCallIsAnsweredByTheRealHelper) {
    testing::TemporaryRoot root;
    testing::TrafficBridgeHarness bridge(root);
    bridge.start();
    app::Settings settings(defaults::Defaults::standard());
    TrafficBridgeClient client(settings, nullptr);

    std::optional<bool> published;
    client.publishBlockedIdentifiers({"com.example.blocked"}, [&](bool accepted) { published = accepted; },
                              coordinatorPublicationAttempts);
    ASSERT_TRUE(halvern::testing::processEventsUntil([&] { return published.has_value(); }));
    EXPECT_EQ(published, true);

    std::optional<std::optional<TrafficTotalsByIdentifier>> usage;
    client.requestTrafficUsage(0, dispatch::wallNow(), [&](auto totals) { usage = std::move(totals); });
    std::optional<std::optional<std::int64_t>> quota;
    client.requestQuotaUsage(0, std::nullopt, [&](auto total) { quota = total; });
    std::optional<std::optional<TrafficBridgeUsageReply>> live;
    client.requestLiveUsage(0, dispatch::wallNow(), [&](auto reply) { live = std::move(reply); });
    std::optional<std::optional<TrafficDetailsReply>> details;
    client.requestTrafficDetails({"com.example.blocked"}, false, 0, [&](auto reply) { details = std::move(reply); });
    std::optional<bool> cleared;
    client.sendClearDomainHistory([&](bool result) { cleared = result; });
    ASSERT_TRUE(halvern::testing::processEventsUntil([&] {
        return usage && quota && live && details && cleared;
    }));
    EXPECT_TRUE(*usage);
    EXPECT_EQ(*quota, 0);
    EXPECT_TRUE(*live);
    ASSERT_TRUE(*details);
    EXPECT_EQ((*details)->policy.retentionDays, 7);
    EXPECT_EQ(cleared, true);

    bool reset = false;
    client.resetTrafficLedger([&](bool done) { reset = done; });
    ASSERT_TRUE(halvern::testing::processEventsUntil([&] { return reset; }));
}

TEST(TrafficBridgeClientWithTheHelper, AKeptQueryIsAnsweredByAHelperThatRestartedOnANewSocketMeanwhile) {
    testing::TemporaryRoot root;
    testing::TrafficBridgeHarness bridge(root);
    bridge.start();
    trafficbridge::KeptHelperCall kept(trafficbridge::Service::ledger, trafficbridge::selectors::usage,
                                       trafficbridge::WhenConnectionFails::sendAgain);
    const auto query = [&](double timeout) {
        auto answer = std::make_shared<std::promise<trafficbridge::CallOutcome>>();
        kept.call({xpc::Value::real(0), xpc::Value::real(dispatch::wallNow())}, timeout,
                  [answer](trafficbridge::CallOutcome outcome) { answer->set_value(std::move(outcome)); });
        return answer->get_future();
    };
    const auto answered = [](std::future<trafficbridge::CallOutcome> future) {
        return std::holds_alternative<xpc::Value>(future.get());
    };
    ASSERT_TRUE(answered(query(testing::BridgeClient::patience)));

    // The helper ends and takes its socket with it; a new one listens on a new socket, as after a restart of the
    // package's units. A query asked in between, on the connection kept from before, waits for it.
    bridge.stop();
    auto asked = query(testing::BridgeClient::patience);
    const auto restarted = std::chrono::steady_clock::now();
    bridge.start();
    const auto listening = std::chrono::steady_clock::now();
    EXPECT_TRUE(answered(std::move(asked)));
    const auto recovered = std::chrono::steady_clock::now();
    // Recorded, not judged: how long the helper took to come back, and the query after it.
    RecordProperty("helperRestartMilliseconds",
                   static_cast<int>(std::chrono::duration<double, std::milli>(listening - restarted).count()));
    RecordProperty("answeredAfterRestartMilliseconds",
                   static_cast<int>(std::chrono::duration<double, std::milli>(recovered - listening).count()));
    EXPECT_TRUE(answered(query(trafficBridgeCallTimeout)));
}

TEST(TrafficBridgeClientWithTheHelper, TheFilterConfigurationIsSavedByTheHelperAndAFailedSaveSaysWhy) {
    testing::TemporaryRoot root;
    testing::TrafficBridgeHarness bridge(root);
    bridge.start();
    HelperSavedFilterManager manager;
    netfilter::FilterManagerValues values;
    values.providerConfiguration = netfilter::FilterProviderConfiguration{"com.tovesmark.halvern.Proxy", true, false};
    values.localizedDescription = "Halvern Traffic Control";
    values.enabled = true;
    manager.setValues(values);
    const auto save = [&] {
        std::promise<std::optional<netfilter::PreferencesError>> saved;
        manager.saveToPreferences([&](std::optional<netfilter::PreferencesError> error) { saved.set_value(error); });
        return saved.get_future().get();
    };
    EXPECT_FALSE(save());
    const auto written = netfilter::loadFilterConfiguration();
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->enablesProvider("com.tovesmark.halvern.Proxy"));

    bridge.stop();
    const auto failed = save();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->localizedDescription, "The traffic helper did not answer, so the filter configuration was not "
                                            "saved: Halvern’s services may not be running.");
}

// What the emergency exit did on an installation before it asked for an administrator's approval: the app had the
// helper save the filter configuration off, so any program that ran `Halvern --disable-network-filter` (or spoke as
// the app) let every blocked program out. The helper saves only a configuration that turns the filter on: the
// save is refused, and the configuration and traffic control stay as they were.
TEST(TrafficBridgeClientWithTheHelper, TheAppCannotHaveTheHelperTurnTheFilterOff) {
    testing::TemporaryRoot root;
    testing::TrafficBridgeHarness bridge(root);
    bridge.start();
    netfilter::FilterConfiguration on;
    on.filterDataProviderBundleIdentifier = "com.tovesmark.halvern.Proxy";
    on.localizedDescription = "Halvern Traffic Control";
    on.enabled = true;
    ASSERT_TRUE(netfilter::saveFilterConfiguration(on));
    ASSERT_TRUE(defaults::Defaults::standard()->set(true, "halvern.filterEnabled"));

    auto manager = std::make_shared<HelperSavedFilterManager>();
    std::promise<std::optional<netfilter::PreferencesError>> loaded;
    manager->loadFromPreferences([&](std::optional<netfilter::PreferencesError> error) { loaded.set_value(error); });
    ASSERT_FALSE(loaded.get_future().get());
    std::optional<FilterShutdownOutcome> outcome;
    NetworkFilterService::disableForRecovery(std::nullopt, manager,
                                             [&](FilterShutdownOutcome given) { outcome = std::move(given); });
    ASSERT_TRUE(halvern::testing::processEventsUntil([&] { return outcome.has_value(); }, 60));
    EXPECT_EQ(outcome->kind, FilterShutdownOutcome::Kind::failed);
    EXPECT_EQ(outcome->reason, "The traffic helper could not save the filter configuration; its log says why "
                               "(journalctl -u com.tovesmark.halvern.trafficbridge.service).");
    EXPECT_EQ(defaults::Defaults::standard()->boolean("halvern.filterEnabled"), true);
    const auto saved = netfilter::loadFilterConfiguration();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->enablesProvider("com.tovesmark.halvern.Proxy"));
}

} // namespace
} // namespace halvern
