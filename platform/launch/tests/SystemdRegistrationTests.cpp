// The registration of an installed system against systemd's manager and polkit's authority, both mocks on a
// private bus that plays the system bus.
#include "platform/launch/ServiceRegistration.h"
#include "platform/launch/tests/ServiceManagerMocks.h"

#include <gtest/gtest.h>

#include <future>

namespace halvern::launch {
namespace {

const std::string propertyList = "com.tovesmark.halvern.trafficbridge.plist";
const std::string service = "com.tovesmark.halvern.trafficbridge.service";
const std::string socketUnit = "com.tovesmark.halvern.trafficbridge.socket";

class SystemdRegistrationTests : public ::testing::Test {
protected:
    void addHelper(const char* fileState, const char* activeState, const char* startResult = "done") {
        mocks.addUnit(socketUnit, fileState, activeState);
        mocks.addUnit(service, fileState, activeState, startResult);
    }

    UnitsOutcome registerWith(Approval approval) {
        std::promise<UnitsOutcome> outcome;
        registration.registerService({}, approval, [&](UnitsOutcome result) { outcome.set_value(result); });
        return outcome.get_future().get();
    }

    testing::ServiceManagerMocks mocks;
    ServiceUnits units{"test.service-manager"};
    SystemdRegistration registration{propertyList, units};
};

TEST_F(SystemdRegistrationTests, StatusIsEnabledOnlyForAnEnabledRunningService) {
    EXPECT_EQ(registration.status(), ServiceStatus::notFound);
    const struct {
        const char* fileState;
        const char* activeState;
        ServiceStatus status;
    } cases[] = {
        {"disabled", "inactive", ServiceStatus::notRegistered},
        {"enabled", "failed", ServiceStatus::notRegistered},
        {"enabled", "inactive", ServiceStatus::notRegistered},
        {"masked", "inactive", ServiceStatus::notRegistered},
        {"enabled", "activating", ServiceStatus::enabled},
        {"enabled", "active", ServiceStatus::enabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fileState) + " " + c.activeState);
        mocks.addUnit(service, c.fileState, c.activeState);
        EXPECT_EQ(registration.status(), c.status);
    }
}

TEST_F(SystemdRegistrationTests, RegisteringAsksPolkitForTheAppsOwnActionThenEnablesAndStartsTheUnits) {
    addHelper("disabled", "inactive");
    const auto outcome = registerWith(Approval::askUser);
    EXPECT_TRUE(outcome.succeeded()) << outcome.error;
    EXPECT_EQ(mocks.polkitChecks(), std::vector<std::string>{"com.tovesmark.halvern.manage-services true system-bus-name"});
    EXPECT_EQ(mocks.dialogs(), 1u);
    EXPECT_EQ(mocks.managerCalls(), (std::vector<std::string>{"EnableUnitFiles " + socketUnit + " " + service, "Reload",
                                                        "StartUnit " + service}));
    EXPECT_EQ(registration.status(), ServiceStatus::enabled);
}

TEST_F(SystemdRegistrationTests, ARefusedApprovalLeavesSystemdAlone) {
    addHelper("disabled", "inactive");
    for (const auto& [policy, dialogs] : {std::pair{"auth_admin_keep", 1u}, std::pair{"no", 1u}}) {
        SCOPED_TRACE(policy);
        mocks.setPolicy(manageServicesAction, policy);
        mocks.userAnswers(false);
        const auto outcome = registerWith(Approval::askUser);
        EXPECT_EQ(outcome.kind, UnitsOutcome::Kind::refused);
        EXPECT_EQ(mocks.dialogs(), dialogs);
    }
    EXPECT_TRUE(mocks.managerCalls().empty());
    EXPECT_EQ(registration.status(), ServiceStatus::notRegistered);
}

TEST_F(SystemdRegistrationTests, WithoutAskingTheUserWorkWaitsForAnApprovalGivenElsewhere) {
    addHelper("disabled", "inactive");
    mocks.addUnit("com.tovesmark.halvern.Proxy.service", "disabled", "inactive");
    EXPECT_EQ(registerWith(Approval::ifGranted).kind, UnitsOutcome::Kind::needsApproval);
    EXPECT_EQ(mocks.dialogs(), 0u);
    EXPECT_TRUE(mocks.managerCalls().empty());

    std::promise<UnitsOutcome> waited;
    units.whenApproved([&] {
        units.enableAndStart({"com.tovesmark.halvern.Proxy.service"}, "com.tovesmark.halvern.Proxy.service",
                             Approval::ifGranted, [&](UnitsOutcome outcome) { waited.set_value(outcome); });
    });
    EXPECT_TRUE(registerWith(Approval::askUser).succeeded());
    EXPECT_TRUE(waited.get_future().get().succeeded());
    // One dialog answered both.
    EXPECT_EQ(mocks.dialogs(), 1u);
    EXPECT_EQ(mocks.managerCalls().back(), "StartUnit com.tovesmark.halvern.Proxy.service");
}

TEST_F(SystemdRegistrationTests, AUnitThatFailsToStartFailsTheRegistration) {
    addHelper("disabled", "inactive", "failed");
    const auto outcome = registerWith(Approval::askUser);
    EXPECT_EQ(outcome.kind, UnitsOutcome::Kind::failed);
    EXPECT_EQ(outcome.error, service + ": failed (exit-code)");
    EXPECT_EQ(registration.status(), ServiceStatus::notRegistered);
}

TEST_F(SystemdRegistrationTests, UnregisteringStopsTheServiceAndItsSocketThenDisablesThem) {
    addHelper("enabled", "active");
    std::promise<UnitsOutcome> outcome;
    registration.unregister(Approval::askUser, [&](UnitsOutcome result) { outcome.set_value(result); });
    EXPECT_TRUE(outcome.get_future().get().succeeded());
    EXPECT_EQ(mocks.managerCalls(), (std::vector<std::string>{"StopUnit " + service, "StopUnit " + socketUnit,
                                                        "DisableUnitFiles " + socketUnit + " " + service, "Reload"}));
    EXPECT_EQ(registration.status(), ServiceStatus::notRegistered);
}

TEST_F(SystemdRegistrationTests, WithoutSystemdOrPolkitNothingIsRegistered) {
    mocks.stop();
    EXPECT_EQ(registration.status(), ServiceStatus::notFound);
    EXPECT_EQ(registerWith(Approval::askUser).kind, UnitsOutcome::Kind::failed);
}

} // namespace
} // namespace halvern::launch
