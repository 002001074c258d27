// The registration of an installed system against systemd's manager and polkit's authority, both mocks on a
// private bus that plays the system bus, with the set-up program run by a stand-in for pkexec.
#include "platform/launch/ServiceRegistration.h"
#include "platform/launch/tests/ServiceManagerMocks.h"

#include <gtest/gtest.h>

#include <future>

namespace halvern::launch {
namespace {

using Kind = UnitsOutcome::Kind;

// Names of the installation's property list and its three systemd units; the tests pass them to
// the mocks and expect them back in the manager's calls.
const std::string propertyList = "com.tovesmark.halvern.trafficbridge.plist";
const std::string socketUnit = "com.tovesmark.halvern.trafficbridge.socket";
const std::string service = "com.tovesmark.halvern.trafficbridge.service";
const std::string filterUnit = "com.tovesmark.halvern.Proxy.service";

class SystemdRegistrationTests : public ::testing::Test {
protected:
    // Blocks until the callback fulfils the promise, whichever thread it runs on, and returns that
    // outcome.
    UnitsOutcome registerWith(Approval approval) {
        std::promise<UnitsOutcome> outcome;
        registration.registerService({}, approval, [&](UnitsOutcome result) { outcome.set_value(result); });
        return outcome.get_future().get();
    }

    // Declared first, so the mocks and their bus exist before `units` and `registration` are
    // built, and are destroyed after them.
    testing::ServiceManagerMocks mocks;
    ServiceUnits units{"test.service-manager", testing::ServiceManagerMocks::elevation()};
    SystemdRegistration registration{propertyList, units};
};

TEST_F(SystemdRegistrationTests, StatusIsEnabledOnlyForTheInstallationsEnabledRunningUnits) {
    // Before any unit is added, the manager knows none of them and the status is notFound.
    EXPECT_EQ(registration.status(), ServiceStatus::notFound);
    const struct {
        const char* fileState;
        const char* activeState;
        const char* file;
        ServiceStatus status;
    } cases[] = {
        {"disabled", "inactive", "", ServiceStatus::notRegistered},
        {"enabled", "failed", "", ServiceStatus::notRegistered},
        {"enabled", "inactive", "", ServiceStatus::notRegistered},
        {"masked", "inactive", "", ServiceStatus::notRegistered},
        {"enabled", "active", "/etc/systemd/system/com.tovesmark.halvern.trafficbridge.service",
         ServiceStatus::notRegistered},
        {"enabled", "activating", "", ServiceStatus::enabled},
        {"enabled", "active", "", ServiceStatus::enabled},
    };
    // The socket unit is kept enabled and active so that each case varies the service alone.
    mocks.addUnit(socketUnit, "enabled", "active");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fileState) + " " + c.activeState + " " + c.file);
        // Each case adds the service again with its own states before the status is read.
        mocks.addUnit(service, c.fileState, c.activeState, "done", c.file);
        EXPECT_EQ(registration.status(), c.status);
    }
}

// Set-up reads the units first and asks for what is missing alone, in one approval; declined or impossible, it
// changes nothing and says what is missing. Nothing ever stops or disables a unit.
TEST(SystemdSetUp, ConvergesInOneApprovalAndNeverBreaksWhatRuns) {
    // The expected starts, in the order socket, service, filter. When the files are disabled, one
    // EnableUnitFiles for all three and one Reload come before them.
    const std::vector<std::string> starts{"StartUnit " + socketUnit, "StartUnit " + service, "StartUnit " + filterUnit};
    std::vector<std::string> enableAndStart{"EnableUnitFiles " + socketUnit + " " + service + " " + filterUnit,
                                            "Reload"};
    enableAndStart.insert(enableAndStart.end(), starts.begin(), starts.end());
    const struct {
        const char* name;
        const char* fileState;
        const char* activeState;
        Approval approval;
        const char* policy;
        bool agent;
        bool userApproves;
        Kind outcome;
        unsigned dialogs;
        std::vector<std::string> calls;
        std::size_t missing;
    } cases[] = {
        {"installed and running", "enabled", "active", Approval::askUser, "auth_admin", true, true, Kind::done, 0, {}, 0},
        {"installed and stopped", "enabled", "inactive", Approval::askUser, "auth_admin", true, true, Kind::done, 1,
         starts, 0},
        {"one approval for every call", "disabled", "inactive", Approval::askUser, "auth_admin", true, true,
         Kind::done, 1, enableAndStart, 0},
        {"declined", "disabled", "inactive", Approval::askUser, "auth_admin", true, false, Kind::refused, 1, {}, 3},
        {"refused by the policy", "disabled", "inactive", Approval::askUser, "no", true, true, Kind::refused, 0, {}, 3},
        {"agent missing", "enabled", "inactive", Approval::askUser, "auth_admin", false, true, Kind::noApprovalDialog,
         0, {}, 3},
        {"at launch, running", "enabled", "active", Approval::ifGranted, "auth_admin", true, true, Kind::done, 0, {}, 0},
        {"at launch, stopped", "enabled", "inactive", Approval::ifGranted, "auth_admin", true, true,
         Kind::needsApproval, 0, {}, 3},
        {"at launch, allowed by the policy", "enabled", "inactive", Approval::ifGranted, "yes", true, true, Kind::done,
         0, starts, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh mocks for each case, so that the call lists and dialog counts start empty.
        testing::ServiceManagerMocks mocks;
        mocks.addInstallationUnits(c.fileState, c.activeState);
        mocks.setPolicy(setUpAction, c.policy);
        mocks.setAgent(c.agent);
        mocks.userAnswers(c.userApproves);
        ServiceUnits units{"test.service-manager", testing::ServiceManagerMocks::elevation()};
        SystemdRegistration registration{propertyList, units};
        std::promise<UnitsOutcome> answer;
        registration.registerService({}, c.approval, [&](UnitsOutcome result) { answer.set_value(result); });
        const auto outcome = answer.get_future().get();
        EXPECT_EQ(outcome.kind, c.outcome) << outcome.error;
        EXPECT_EQ(mocks.dialogs(), c.dialogs);
        EXPECT_EQ(mocks.managerCalls(), c.calls);
        EXPECT_EQ(outcome.missing.size(), c.missing);
        // The status is enabled exactly when nothing was reported missing.
        EXPECT_EQ(registration.status(), c.missing == 0 ? ServiceStatus::enabled : ServiceStatus::notRegistered);
        if (c.outcome == Kind::done && c.dialogs == 0 && c.calls.empty()) {
            // Nothing was missing: not even polkit was asked.
            EXPECT_TRUE(mocks.polkitChecks().empty());
        }
    }
}

TEST_F(SystemdRegistrationTests, AFailedStepSaysWhatIsMissing) {
    mocks.addUnit(socketUnit, "enabled", "active");
    mocks.addUnit(service, "enabled", "active");
    // Only the filter unit is disabled, and its start ends "failed", so only it is enabled,
    // reloaded and started.
    mocks.addUnit(filterUnit, "disabled", "inactive", "failed");
    const auto outcome = registerWith(Approval::askUser);
    EXPECT_EQ(outcome.kind, Kind::failed);
    EXPECT_EQ(outcome.error, filterUnit + ": failed (exit-code)");
    // The filter unit is the one shortfall, marked notRunning, because enabling it succeeded but
    // its start did not.
    EXPECT_EQ(outcome.missing, (std::vector<UnitShortfall>{{filterUnit, UnitShortfall::Kind::notRunning, {}}}));
    EXPECT_EQ(mocks.managerCalls(),
              (std::vector<std::string>{"EnableUnitFiles " + filterUnit, "Reload", "StartUnit " + filterUnit}));
}

// What is missing is told to the user by the part it belongs to: the helper's socket and service are the traffic
// helper, the extension's service the network filter.
TEST(InstallationParts, EachUnitIsThePartItPutsIntoService) {
    using Shortfall = UnitShortfall::Kind;
    // The first flag of `InstallationParts` is the traffic helper, covering the socket and the
    // service; the second is the network filter. For example, {socketUnit} gives {true, false}.
    const struct {
        std::vector<std::string> units;
        InstallationParts parts;
    } cases[] = {
        {{}, {}},
        {{filterUnit}, {false, true}},
        {{socketUnit}, {true, false}},
        {{service, socketUnit}, {true, false}},
        {{socketUnit, service, filterUnit}, {true, true}},
    };
    for (const auto& c : cases) {
        std::vector<UnitShortfall> shortfalls;
        for (const auto& unit : c.units) {
            shortfalls.push_back({unit, Shortfall::notEnabledOrRunning, {}});
        }
        EXPECT_EQ(partsOf(shortfalls), c.parts) << ::testing::PrintToString(c.units);
    }
}

TEST_F(SystemdRegistrationTests, WorkWaitingForSetUpGoesOnOnceTheUserApproves) {
    mocks.addInstallationUnits("disabled", "inactive");
    // With `ifGranted`, disabled units cannot be set up without a dialog, so registration stops at
    // needsApproval.
    EXPECT_EQ(registerWith(Approval::ifGranted).kind, Kind::needsApproval);
    std::promise<void> waited;
    // Work registered while set-up is pending; it must run once a later registration succeeds.
    units.whenSetUp([&] { waited.set_value(); });
    EXPECT_TRUE(registerWith(Approval::askUser).succeeded());
    waited.get_future().get();
    // One dialog in all: the `ifGranted` attempt never showed one.
    EXPECT_EQ(mocks.dialogs(), 1u);
}

TEST_F(SystemdRegistrationTests, UnregisteringLeavesTheInstallationsUnitsAlone) {
    mocks.addInstallationUnits("enabled", "active");
    std::promise<UnitsOutcome> outcome;
    // Unregistering fails, and the checks below find no manager calls, no polkit checks and the
    // units still enabled.
    registration.unregister(Approval::askUser, [&](UnitsOutcome result) { outcome.set_value(result); });
    EXPECT_FALSE(outcome.get_future().get().succeeded());
    EXPECT_TRUE(mocks.managerCalls().empty());
    EXPECT_TRUE(mocks.polkitChecks().empty());
    EXPECT_EQ(registration.status(), ServiceStatus::enabled);
}

TEST_F(SystemdRegistrationTests, WithoutSystemdOrPolkitNothingIsRegistered) {
    // With both names gone from the bus, the status is notFound and registering fails instead of
    // waiting for approval.
    mocks.stop();
    EXPECT_EQ(registration.status(), ServiceStatus::notFound);
    EXPECT_EQ(registerWith(Approval::askUser).kind, Kind::failed);
}

} // namespace
} // namespace halvern::launch
