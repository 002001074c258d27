/*
 * Drives inspectorServices against a FirewallCoordinator made by CoordinatorFixture and a
 * TrafficBridgeClient. It checks that a history change goes out as the coordinator's own rule
 * publication. It also checks that a refused publication makes TrafficInspectorModel restore the
 * stored history settings. Each publication is recorded in helper, and the test completes it by
 * hand.
 */
#include "app/inspector/model/TrafficInspectorModel.h"
#include "app/inspector/model/TrafficInspectorServices.h"

#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/coordination/coordinator/tests/CoordinatorFixture.h"
#include "app/localization/L10n.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

class InspectorServicesTest : public ::testing::Test, protected testing::CoordinatorFixture {
protected:
    InspectorServicesTest() { L10n::State::shared().setLanguage(HalvernLanguage::english); }

    // The coordinator, having published once in this run.
    std::unique_ptr<FirewallCoordinator> publishedCoordinator() {
        auto coordinator = make();
        // The coordinator publishes only if make() has not already done so, so the services always
        // see rules sent in this run.
        if (helper.publications.empty()) {
            coordinator->publishRules();
        }
        EXPECT_FALSE(helper.publications.empty());
        return coordinator;
    }

    TrafficBridgeClient client{standard, nullptr};
};

TEST_F(InspectorServicesTest, AHistoryChangeGoesOutAsTheCoordinatorsOwnPublicationOfItsCurrentList) {
    auto coordinator = publishedCoordinator();
    auto services = inspectorServices(*coordinator, client);
    ASSERT_TRUE(services.hasPublishedRules());

    const auto sent = helper.publications.size();
    std::vector<bool> outcomes;
    services.republishRules([&](bool accepted) { outcomes.push_back(accepted); });
    ASSERT_EQ(helper.publications.size(), sent + 1);
    // The republished list is exactly the coordinator's current blocked identifiers.
    EXPECT_EQ(helper.lastPublished(), coordinator->blockedIdentifiers());
    helper.publications.back().completion(true);
    EXPECT_EQ(outcomes, std::vector<bool>{true});

    services.republishRules([&](bool accepted) { outcomes.push_back(accepted); });
    helper.publications.back().completion(false);
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
    // A failed publication still counts as one sent in this run.
    EXPECT_TRUE(services.hasPublishedRules());
}

TEST_F(InspectorServicesTest, ARefusedChangeThroughTheCoordinatorPutsTheStoredSettingsBack) {
    auto coordinator = publishedCoordinator();
    auto services = inspectorServices(*coordinator, client);
    auto& stored = *services.settings;
    TrafficInspectorModel model(std::move(services));
    // Before the change, enabled is absent and days is 30; the refusal must restore exactly this,
    // absence included.
    stored.remove(TrafficInspectorModel::historyEnabledKey);
    stored.set(TrafficInspectorModel::historyDaysKey, std::int64_t{30});

    const auto sent = helper.publications.size();
    model.applyHistoryPolicy(false, 30);
    ASSERT_EQ(helper.publications.size(), sent + 1);
    // The change is stored before its publication completes.
    EXPECT_EQ(stored.boolean(TrafficInspectorModel::historyEnabledKey), false);
    helper.publications.back().completion(false);

    EXPECT_FALSE(model.isBusy());
    EXPECT_TRUE(model.operationError());
    EXPECT_EQ(stored.boolean(TrafficInspectorModel::historyEnabledKey), std::nullopt);
    EXPECT_EQ(stored.integer(TrafficInspectorModel::historyDaysKey), 30);
}

} // namespace
} // namespace halvern
