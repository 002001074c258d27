/*
 * Tests the helper's registration against three service managers: the development build's daemon
 * files under a temporary root, a RecordingRegistration that answers as told, and
 * SystemdRegistration over the systemd and polkit mocks. The fixture sends the log to captureLine,
 * installs a program folder, resets the registration so it is made again, and collects each opened
 * approval page. advance runs the GUI thread's queued calls around each move of the TestClock, so
 * refreshes and retries run when the test says. installationLines reduces the log to this
 * category's messages, which the tests compare exactly.
 */
#include "app/coordination/helper-installation/TrafficBridgeInstallation.h"

#include "app/platform/test-support/QtTestSupport.h"
#include "platform/launch/tests/ServiceManagerMocks.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>

namespace halvern {
namespace {

namespace fs = std::filesystem;

// captureLine runs on whichever thread logs, so the lines are kept behind this mutex.
std::mutex logMutex;
std::vector<std::string> logLines; // behind logMutex

void captureLine(Logger::Level, std::string_view line) {
    std::lock_guard lock(logMutex);
    logLines.emplace_back(line);
}

std::vector<std::string> installationLines() {
    std::lock_guard lock(logMutex);
    std::vector<std::string> lines;
    for (const auto& line : logLines) {
        // Keeps only this category's lines. The message starts at "Refreshing" when the line has
        // it, and otherwise at the helper's message prefix.
        if (line.find("traffic-bridge-installation") != std::string::npos) {
            // The message, without the time, level, subsystem and category before it.
            const auto refreshing = line.find("Refreshing");
            lines.push_back(line.substr(refreshing != std::string::npos ? refreshing : line.find("Halvern traffic helper")));
        }
    }
    return lines;
}

// A service manager that records what it is asked and answers as told.
class RecordingRegistration : public launch::ServiceRegistration {
public:
    // Reports enabled only while the last register answer succeeded.
    launch::ServiceStatus status() const override { return registered ? launch::ServiceStatus::enabled : launch::ServiceStatus::notRegistered; }
    // Records the approval mode as "register askUser" or "register ifGranted" and answers at once
    // on the calling thread. onMain still posts the step, so the tests run events before checking.
    void registerService(const launch::LaunchDescription&, launch::Approval approval, Completion done) const override {
        asked.push_back(std::string("register ") + (approval == launch::Approval::askUser ? "askUser" : "ifGranted"));
        registered = answer.succeeded();
        done(answer);
    }
    // An unregister always succeeds, with a default outcome.
    void unregister(launch::Approval, Completion done) const override {
        asked.push_back("unregister");
        done({});
    }
    // Answers with `approval`; a default one succeeds, as the page-approval test relies on.
    void approve(Completion done) const override {
        asked.push_back("approve");
        done(approval);
    }

    // The default outcome counts as success: the installation code clears its failure by assigning
    // {}.
    launch::UnitsOutcome answer;
    launch::UnitsOutcome approval;
    // Mutable because the overridden members are const.
    mutable bool registered = false;
    mutable std::vector<std::string> asked;
};

class TrafficBridgeInstallationTests : public ::testing::Test {
protected:
    // Clears the captured lines and the approvals so that every test sees only its own.
    void SetUp() override {
        previousSink = setLogSink(&captureLine);
        {
            std::lock_guard lock(logMutex);
            logLines.clear();
        }
        fs::create_directories(programs);
        // A file with the executable's name and placeholder content.
        std::ofstream(programs / "HalvernTrafficBridge") << "helper";
        setTrafficBridgeProgramFolder(programs);
        // Null drops any registration a previous test left, so registration() makes the build's
        // own again.
        setTrafficBridgeRegistration(nullptr);
        setTrafficBridgeApprovalPageOpener([this](const TrafficBridgeApproval& approval) { approvals.push_back(approval); });
    }
    // Restores the log sink and drops the opener, which captures `this`, so nothing outlives the
    // fixture.
    void TearDown() override {
        setTrafficBridgeApprovalPageOpener(nullptr);
        setTrafficBridgeRegistration(nullptr);
        setLogSink(previousSink);
    }

    std::optional<std::int64_t> storedRevision() { return defaults::Defaults::standard()->integer(trafficBridgeInstalledRevisionKey); }
    // Registers directly through DaemonService, outside the code under test, then stores
    // `revision` as if an earlier run had registered it. A failed ASSERT here only leaves this
    // helper.
    void registerAs(std::int64_t revision) {
        ASSERT_TRUE(launch::DaemonService(trafficBridgePropertyListName).registerService(trafficBridgeLaunchDescription(programs)));
        defaults::Defaults::standard()->set(revision, trafficBridgeInstalledRevisionKey);
    }
    // Runs the GUI thread's queued calls, then moves the clock on. Each step may hop between the GUI thread and
    // a queue's thread (a timer fires there, its work comes back here), so the calls are run for a while after
    // each move: long enough for a loaded machine.
    void advance(double seconds) {
        // An always-false condition runs queued calls for `settle` seconds of real time.
        halvern::testing::processEventsUntil([] { return false; }, settle);
        clock.advance(seconds);
        halvern::testing::processEventsUntil([] { return false; }, settle);
    }
    static constexpr double settle = 0.4;
    // Makes every later registration fail: the property list's place is taken by a folder.
    void blockRegistration() { fs::create_directories(paths::launchDaemonFolder() / trafficBridgePropertyListName / "x"); }

    testing::TemporaryRoot root;
    dispatch::TestClock clock;
    fs::path programs = root.path() / "programs";
    std::vector<TrafficBridgeApproval> approvals;
    LogSink previousSink = nullptr;
};

// In the development build, a first registration writes the property list with the program and the
// four services in the launch description's order, stores revision 20, logs one line and opens no
// page.
TEST_F(TrafficBridgeInstallationTests, AFirstRegistrationNamesTheHelperAndEveryServiceItHostsAndStoresTheRevision) {
    registerTrafficBridgeHelper(true);
    advance(0);
    EXPECT_EQ(trafficBridgeServiceStatus(), launch::ServiceStatus::enabled);
    const auto description = launch::DaemonService(trafficBridgePropertyListName).registeredDescription();
    ASSERT_TRUE(description);
    EXPECT_EQ(description->program, programs / "HalvernTrafficBridge");
    EXPECT_EQ(description->machServices, (std::vector<std::string>{"group.com.tovesmark.halvern.trafficbridge",
                                                                   "group.com.tovesmark.halvern.trafficbridge.rules",
                                                                   "com.tovesmark.halvern.GroupDefaults",
                                                                   "com.tovesmark.halvern.StandardDefaults"}));
    EXPECT_EQ(storedRevision(), 20);
    EXPECT_EQ(installationLines(), std::vector<std::string>{"Halvern traffic helper registration requested"});
    EXPECT_TRUE(approvals.empty());
}

TEST_F(TrafficBridgeInstallationTests, ACurrentRegistrationIsLeftAlone) {
    registerAs(20);
    // An unchanged write time shows that the property list was not rewritten.
    const auto before = fs::last_write_time(paths::launchDaemonFolder() / trafficBridgePropertyListName);
    registerTrafficBridgeHelper(true);
    advance(5);
    EXPECT_EQ(fs::last_write_time(paths::launchDaemonFolder() / trafficBridgePropertyListName), before);
    EXPECT_EQ(installationLines(), std::vector<std::string>{});
}

TEST_F(TrafficBridgeInstallationTests, ARegistrationOfAnotherRevisionIsRefreshedASecondLater) {
    // Stored 19 differs from 20, so the helper is refreshed. After advance(0) it is unregistered;
    // once the clock passes trafficBridgeRefreshDelay it is registered again.
    registerAs(19);
    registerTrafficBridgeHelper(false);
    advance(0);
    EXPECT_EQ(trafficBridgeServiceStatus(), launch::ServiceStatus::notRegistered);
    advance(trafficBridgeRefreshDelay);
    EXPECT_EQ(trafficBridgeServiceStatus(), launch::ServiceStatus::enabled);
    EXPECT_EQ(storedRevision(), 20);
    EXPECT_EQ(installationLines(), (std::vector<std::string>{"Refreshing Halvern traffic helper for revision 20",
                                                             "Halvern traffic helper registration requested"}));
}

TEST_F(TrafficBridgeInstallationTests, ARefreshThatCannotRegisterTriesOnceMoreThenAsksForApprovalWhenAllowedTo) {
    // Runs both flag values, each with a clean daemon folder and log. `approvals` is kept across
    // iterations, so only the true iteration adds a page.
    for (const bool openSettings : {false, true}) {
        SCOPED_TRACE(openSettings);
        fs::remove_all(paths::launchDaemonFolder());
        {
            std::lock_guard lock(logMutex);
            logLines.clear();
        }
        registerAs(19);
        registerTrafficBridgeHelper(openSettings);
        // Blocked now, the delayed registration fails at t=1 without a log line and is retried at
        // t=3, which fails finally and logs "needs approval". A third advance adds no line, and
        // the revision stays 19.
        blockRegistration();
        advance(trafficBridgeRefreshDelay);
        EXPECT_EQ(installationLines().size(), 1u);
        advance(trafficBridgeRegistrationRetryDelay);
        const auto lines = installationLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].rfind("Halvern traffic helper registration needs approval: ", 0), 0u) << lines[1];
        advance(trafficBridgeRegistrationRetryDelay);
        EXPECT_EQ(installationLines().size(), 2u);
        EXPECT_EQ(storedRevision(), 19);
        EXPECT_EQ(approvals.size(), openSettings ? 1u : 0u);
    }
    // The page shows why, and in this build the command that approves the helper.
    EXPECT_EQ(approvals[0].failure.empty(), false);
    EXPECT_EQ(approvals[0].command, trafficBridgeApproval().command);
    EXPECT_NE(approvals[0].command.find("systemctl"), std::string::npos);
}

// A first registration gets no retry: one failure, one line, one page, even after ten seconds, and
// no stored revision.
TEST_F(TrafficBridgeInstallationTests, AFailedFirstRegistrationIsTriedOnce) {
    blockRegistration();
    registerTrafficBridgeHelper(true);
    advance(10);
    const auto lines = installationLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Halvern traffic helper registration needs approval: ", 0), 0u);
    EXPECT_EQ(approvals.size(), 1u);
    EXPECT_FALSE(storedRevision());
}

// What an installation ships: the launch description the app trusts the root helper by, and the socket unit
// that makes the helper's service sockets.
TEST_F(TrafficBridgeInstallationTests, TheInstallationsDescriptionAndSocketsNameTheHelperAndEveryServiceItHosts) {
    // Copies the property list the packaging build ships into the launch daemon folder, so
    // DaemonService reads it as a registered description.
    fs::create_directories(paths::launchDaemonFolder());
    fs::copy_file(fs::path(HALVERN_PACKAGING_BUILD) / trafficBridgePropertyListName,
                  paths::launchDaemonFolder() / trafficBridgePropertyListName);
    const auto installed = launch::DaemonService(trafficBridgePropertyListName).registeredDescription();
    ASSERT_TRUE(installed);
    const auto wanted = trafficBridgeLaunchDescription(HALVERN_PROGRAM_FOLDER);
    EXPECT_EQ(installed->label, wanted.label);
    EXPECT_EQ(installed->program, wanted.program);
    auto services = installed->machServices;
    auto wantedServices = wanted.machServices;
    // The packaged order may differ, so both service lists are compared sorted.
    std::sort(services.begin(), services.end());
    std::sort(wantedServices.begin(), wantedServices.end());
    EXPECT_EQ(services, wantedServices);

    std::ifstream unit(fs::path(HALVERN_PACKAGING_BUILD) / "units" / "com.tovesmark.halvern.trafficbridge.socket");
    std::vector<std::string> sockets;
    for (std::string line; std::getline(unit, line);) {
        // Each ListenStream line with the helper's run-folder prefix names one socket. The sorted
        // names must equal the services the description names.
        if (line.rfind("ListenStream=/run/halvern/", 0) == 0) {
            sockets.push_back(line.substr(std::string("ListenStream=/run/halvern/").size()));
        }
    }
    std::sort(sockets.begin(), sockets.end());
    EXPECT_EQ(sockets, wantedServices);
}

TEST_F(TrafficBridgeInstallationTests, OnlyTheSetupButtonLetsTheServiceManagerAskTheUser) {
    const auto manager = std::make_shared<RecordingRegistration>();
    const std::vector<launch::UnitShortfall> missing{
        {"com.tovesmark.halvern.Proxy.service", launch::UnitShortfall::Kind::notEnabledOrRunning, {}}};
    // needsApproval with a missing unit: false asks ifGranted and opens no page; true asks askUser
    // and opens one page.
    manager->answer = {launch::UnitsOutcome::Kind::needsApproval, "an administrator's approval is needed", missing};
    setTrafficBridgeRegistration(manager);
    registerTrafficBridgeHelper(false);
    advance(0);
    EXPECT_TRUE(approvals.empty());
    registerTrafficBridgeHelper(true);
    advance(0);
    EXPECT_EQ(manager->asked, (std::vector<std::string>{"register ifGranted", "register askUser"}));
    ASSERT_EQ(approvals.size(), 1u);
    // An approval that is only still needed is no failure: the page's headline already says it is needed, and
    // its details name what is missing.
    EXPECT_EQ(approvals[0].failure, "");
    EXPECT_EQ(approvals[0].missing, missing);
}

TEST_F(TrafficBridgeInstallationTests, ThePagesApprovalAsksTheUserThenRegistersTheHelper) {
    const auto manager = std::make_shared<RecordingRegistration>();
    setTrafficBridgeRegistration(manager);
    // A refused approval gets the localized failure text, and the page is reopened even though
    // nothing passed a flag.
    manager->approval = {launch::UnitsOutcome::Kind::refused, "the administrator's approval was not given", {}};
    approveTrafficBridgeSetup();
    advance(0);
    EXPECT_EQ(manager->asked, std::vector<std::string>{"approve"});
    EXPECT_EQ(trafficBridgeApproval().failure, "The administrator’s approval was not given.");
    // Declined, the page comes back.
    EXPECT_EQ(approvals.size(), 1u);

    // A default approval succeeds, so registration runs with askUser, stores revision 20 and
    // clears the failure.
    manager->approval = {};
    approveTrafficBridgeSetup();
    advance(0);
    EXPECT_EQ(manager->asked, (std::vector<std::string>{"approve", "approve", "register askUser"}));
    EXPECT_EQ(storedRevision(), 20);
    EXPECT_EQ(trafficBridgeApproval().failure, "");
}

// An installed system: the package's units, through the mocks of systemd and polkit.
class InstalledTrafficBridgeInstallationTests : public TrafficBridgeInstallationTests {
protected:
    void SetUp() override {
        TrafficBridgeInstallationTests::SetUp();
        // SystemdRegistration over the mocks takes the installation's own path: set-up with no
        // retry and no revision check.
        setTrafficBridgeRegistration(std::make_shared<launch::SystemdRegistration>(trafficBridgePropertyListName, units));
    }

    halvern::testing::ServiceManagerMocks mocks;
    launch::ServiceUnits units{"test.service-manager", halvern::testing::ServiceManagerMocks::elevation()};
};

// All units run, so set-up succeeds without manager calls or polkit checks. The stored 19 is
// overwritten with 20 rather than refreshed.
TEST_F(InstalledTrafficBridgeInstallationTests, UnitsThatRunAreLeftAloneWhateverRevisionTheUserStored) {
    mocks.addInstallationUnits("enabled", "active");
    defaults::Defaults::standard()->set(std::int64_t{19}, trafficBridgeInstalledRevisionKey);
    registerTrafficBridgeHelper(true);
    advance(trafficBridgeRefreshDelay + trafficBridgeRegistrationRetryDelay);
    EXPECT_TRUE(mocks.managerCalls().empty());
    EXPECT_TRUE(mocks.polkitChecks().empty());
    EXPECT_TRUE(approvals.empty());
    EXPECT_EQ(storedRevision(), 20);
}

// One unit at a time lacks something. A disabled unit gets EnableUnitFiles and Reload, an inactive
// or failed one gets StartUnit, and a disabled but active one gets only enable and reload.
TEST(InstalledTrafficBridgeSetUp, TheSetupButtonMendsWhicheverUnitIsMissingWithOneApproval) {
    const std::string socket = "com.tovesmark.halvern.trafficbridge.socket";
    const std::string helper = "com.tovesmark.halvern.trafficbridge.service";
    const std::string filter = "com.tovesmark.halvern.Proxy.service";
    const struct {
        std::string unit;
        const char* fileState;
        const char* activeState;
        std::vector<std::string> calls;
    } cases[] = {
        {socket, "disabled", "inactive", {"EnableUnitFiles " + socket, "Reload", "StartUnit " + socket}},
        {helper, "enabled", "failed", {"StartUnit " + helper}},
        {filter, "disabled", "inactive", {"EnableUnitFiles " + filter, "Reload", "StartUnit " + filter}},
        {filter, "enabled", "inactive", {"StartUnit " + filter}},
        {filter, "disabled", "active", {"EnableUnitFiles " + filter, "Reload"}},
    };
    // Each case gets a fresh root, mocks and units, so no case's calls or dialogs carry over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit + " " + c.fileState + " " + c.activeState);
        testing::TemporaryRoot root;
        halvern::testing::ServiceManagerMocks mocks;
        launch::ServiceUnits units{"test.service-manager", halvern::testing::ServiceManagerMocks::elevation()};
        mocks.addInstallationUnits("enabled", "active");
        mocks.addUnit(c.unit, c.fileState, c.activeState);
        setTrafficBridgeRegistration(std::make_shared<launch::SystemdRegistration>(trafficBridgePropertyListName, units));
        std::vector<TrafficBridgeApproval> pages;
        setTrafficBridgeApprovalPageOpener([&](const TrafficBridgeApproval& page) { pages.push_back(page); });

        registerTrafficBridgeHelper(true);
        // Waits until the manager has received as many calls as the case expects.
        ASSERT_TRUE(halvern::testing::processEventsUntil([&] { return mocks.managerCalls().size() == c.calls.size(); }));
        // A later press finds nothing missing: no second approval.
        registerTrafficBridgeHelper(true);
        std::promise<void> drained;
        // Blocks until this set-up on the same units answers, then runs events briefly so the
        // second press is handled before the checks.
        units.setUp(launch::Approval::ifGranted, [&](launch::UnitsOutcome) { drained.set_value(); });
        drained.get_future().get();
        halvern::testing::processEventsUntil([] { return false; }, 0.2);
        EXPECT_EQ(mocks.managerCalls(), c.calls);
        // One dialog across both presses: the second press finds nothing to mend.
        EXPECT_EQ(mocks.dialogs(), 1u);
        EXPECT_TRUE(pages.empty());
        setTrafficBridgeApprovalPageOpener(nullptr);
        setTrafficBridgeRegistration(nullptr);
    }
}

TEST_F(InstalledTrafficBridgeInstallationTests, WithoutAnAgentThePageSaysSoAndGivesTheAdministratorsCommand) {
    // With inactive units and no polkit agent, no dialog can be shown. The page reports
    // noApprovalDialog and approvesInApp, gives "sudo <elevation program>", and lists the three
    // units' shortfalls. No manager call is made and no revision is stored.
    mocks.addInstallationUnits("enabled", "inactive");
    mocks.setAgent(false);
    registerTrafficBridgeHelper(true);
    ASSERT_TRUE(halvern::testing::processEventsUntil([&] { return !approvals.empty(); }));
    const auto& page = approvals.front();
    EXPECT_TRUE(page.noApprovalDialog);
    EXPECT_TRUE(page.approvesInApp);
    EXPECT_EQ(page.command, "sudo " + halvern::testing::ServiceManagerMocks::elevation().program.string());
    EXPECT_EQ(page.missing.size(), 3u);
    EXPECT_EQ(mocks.dialogs(), 0u);
    EXPECT_TRUE(mocks.managerCalls().empty());
    EXPECT_FALSE(storedRevision());
}

} // namespace
} // namespace halvern
