// Activation of the extension on an installed system: its systemd unit put into service through the mocks of
// systemd's manager and polkit's authority.
#include "app/coordination/filter-service/NetworkFilterService.h"
#include "app/coordination/filter-service/ServiceManagedExtensions.h"
#include "app/localization/L10n.h"

#include "app/platform/test-support/QtTestSupport.h"
#include "platform/launch/tests/ServiceManagerMocks.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <future>

namespace halvern {
namespace {

using State = NetworkFilterService::State;

// The extension's systemd unit; the tests add it to the mocks with other states and compare the
// manager's calls against it.
const std::string unit = "com.tovesmark.halvern.Proxy.service";

// Each test gets a temporary root, a signed copy of the extension's program in `folder`, the
// systemd and polkit mocks, and ServiceUnits under the mocks' manager name and elevation.
class ServiceManagedExtensionsTests : public ::testing::Test {
protected:
    void SetUp() override {
        // A development-key signature under the extension's own identifier and the project team
        // passes the signature check, unless a test signs the program again.
        signing.signedCopy(testing::sleepingProgram(), folder / "com.tovesmark.halvern.Proxy",
                           {testing::TestKey::development, "com.tovesmark.halvern.Proxy", testing::projectTeam});
    }

    std::unique_ptr<NetworkFilterService> makeService() {
        auto service = std::make_unique<NetworkFilterService>(NetworkFilterService::Platform{
            std::make_shared<ServiceManagedExtensions>(folder, units), netfilter::FilterManager::shared(),
            &netfilter::TransparentProxyManager::loadAllFromPreferences});
        // Records each state kind in the order the service reports it. It captures the raw pointer
        // because the unique_ptr itself is handed to the caller.
        service->onStateChange = [this, raw = service.get()] { states.push_back(raw->state().kind()); };
        return service;
    }

    // Runs the Qt event loop until `condition` holds or the helper stops waiting, and returns
    // whether it held.
    bool waitFor(const std::function<bool()>& condition) { return halvern::testing::processEventsUntil(condition); }

    testing::TemporaryRoot root;
    testing::TestSigning signing{root};
    std::filesystem::path folder = root.path() / "programs";
    testing::ServiceManagerMocks mocks;
    // Set-up through these units reaches the mocks. The approval test runs a set-up on this same
    // object, which the service's ServiceManagedExtensions also uses.
    launch::ServiceUnits units{"test.service-manager", testing::ServiceManagerMocks::elevation()};
    std::vector<State::Kind> states;
};

TEST_F(ServiceManagedExtensionsTests, ARunningUnitCompletesTheActivationWithoutAsking) {
    // Every installation unit is enabled and active, so there is nothing to mend: no polkit check
    // and no manager call.
    mocks.addInstallationUnits("enabled", "active");
    auto service = makeService();
    service->apply(true);
    ASSERT_TRUE(waitFor([&] { return service->state() == State::active(); }));
    EXPECT_TRUE(mocks.polkitChecks().empty());
    EXPECT_TRUE(mocks.managerCalls().empty());
}

TEST_F(ServiceManagedExtensionsTests, AnActivationThatNeedsApprovalWaitsForTheUsersApprovalThenStartsTheUnit) {
    mocks.addInstallationUnits("enabled", "active");
    // Overriding the extension's unit as disabled and inactive leaves it to be mended. Without an
    // approval, apply stops at awaitingUserApproval and shows no dialog.
    mocks.addUnit(unit, "disabled", "inactive");
    auto service = makeService();
    service->apply(true);
    ASSERT_TRUE(waitFor([&] { return service->state() == State::awaitingUserApproval(); }));
    EXPECT_EQ(mocks.dialogs(), 0u);
    EXPECT_TRUE(mocks.managerCalls().empty());

    // The user approves elsewhere (the helper's registration, or the approval page).
    std::promise<launch::UnitsOutcome> approved;
    // An askUser set-up on the shared units is what lets the waiting activation go on. The future
    // blocks until the mocks answer.
    units.setUp(launch::Approval::askUser, [&](launch::UnitsOutcome outcome) { approved.set_value(outcome); });
    ASSERT_TRUE(approved.get_future().get().succeeded());
    ASSERT_TRUE(waitFor([&] { return service->state() == State::active(); }));
    EXPECT_EQ(mocks.dialogs(), 1u);
    // A disabled and inactive unit is enabled, the manager reloaded, then the unit started, in
    // that order.
    EXPECT_EQ(mocks.managerCalls(), (std::vector<std::string>{"EnableUnitFiles " + unit, "Reload", "StartUnit " + unit}));
    // The state kinds in order: activating, then awaitingUserApproval, then active once the set-up
    // succeeds.
    EXPECT_EQ(states, (std::vector<State::Kind>{State::Kind::activating, State::Kind::awaitingUserApproval,
                                                State::Kind::active}));
}

TEST_F(ServiceManagedExtensionsTests, AUnitThatFailsToStartFailsTheActivation) {
    mocks.addInstallationUnits("enabled", "active");
    mocks.addUnit(unit, "disabled", "inactive", "failed");
    // Policy "yes" for the set-up action lets set-up go on without a dialog. The unit's extra
    // "failed" argument makes its start fail.
    mocks.setPolicy(launch::setUpAction, "yes");
    auto service = makeService();
    service->apply(true);
    ASSERT_TRUE(waitFor([&] { return service->state().kind() == State::Kind::failed; }));
    // The reason joins the unit's status and the command: "<unit>: failed (exit-code). An
    // administrator can see why with: systemctl status <unit>".
    EXPECT_EQ(service->state().reason(),
              L10n::text("{0}. An administrator can see why with: systemctl status{1}", {unit + ": failed (exit-code)", " " + unit}));
}

TEST_F(ServiceManagedExtensionsTests, AnExtensionThatIsNotSignedAsItselfIsNeverStarted) {
    // Replaces the development signature with an ad-hoc one under the same identifier. Activation
    // fails on the signature before any manager call, even though the policy would allow set-up.
    signing.signedCopy(testing::sleepingProgram(), folder / "com.tovesmark.halvern.Proxy",
                       testing::TestIdentity::adHoc("com.tovesmark.halvern.Proxy"));
    mocks.addInstallationUnits("disabled", "inactive");
    mocks.setPolicy(launch::setUpAction, "yes");
    auto service = makeService();
    service->apply(true);
    ASSERT_TRUE(waitFor([&] { return service->state().kind() == State::Kind::failed; }));
    EXPECT_EQ(service->state().reason(), "The system extension com.tovesmark.halvern.Proxy is not validly signed.");
    EXPECT_TRUE(mocks.managerCalls().empty());
}

} // namespace
} // namespace halvern
