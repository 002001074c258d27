// The client against the real helper under a temporary root. This test program is signed as the app, so
// that the helper admits it to both of its services.
#include "app/coordination/bridge-client/TrafficBridgeClient.h"

#include "app/platform/settings/Settings.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "tests/end-to-end/support/TrafficBridge.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace halvern
