// The coordinator driving the real firewall: the helper and the content-filter extension under a temporary
// root, the coordinator in this test program, which is signed as the app so that the helper takes its rules,
// and flows of signed child processes brought to the filter through its control socket.
#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/icons/ApplicationIcons.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "platform/codesign/AuditToken.h"
#include "platform/defaults/Defaults.h"
#include "platform/netfilter/ControlClient.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "tests/end-to-end/support/FilterStart.h"
#include "tests/end-to-end/support/Programs.h"
#include "tests/end-to-end/support/TrafficBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

namespace halvern::testing {
namespace {

using netfilter::NewFlowVerdict;
using netfilter::VerdictChange;
using netfilter::control::NewFlowMessage;
using Kind = NewFlowVerdict::Kind;
using Clock = std::chrono::steady_clock;

// Bundle identifier the extension is built and started under; SetUp also names it as the filter
// data provider, so the saved configuration points at this very program.
constexpr const char* extensionIdentifier = "com.tovesmark.halvern.Proxy";
// Team identifier carried by every signed child, together with the development key and the child's
// own identifier.
constexpr const char* demoTeam = "ABCDE12345";

// Each test gets a temporary root with the bridge harness started, the extension running and the
// filter configuration saved as enabled. Every later step waits on what the one before it set up.
class CoordinatedFirewall : public ::testing::Test {
protected:
    void SetUp() override {
        bridge.start();
        extension = std::make_unique<BackgroundProgram>(
            builtProgram(std::string("extension/") + extensionIdentifier), std::vector<std::string>{},
            root.path() / "logs" / "extension.log");
        // The configuration naming the extension is saved only once its control service exists; on
        // a timeout the extension's log is printed with the failure.
        ASSERT_TRUE(waitForService(netfilter::control::serviceName)) << extension->log();
        netfilter::FilterConfiguration configuration;
        configuration.filterDataProviderBundleIdentifier = extensionIdentifier;
        configuration.localizedDescription = "Halvern Traffic Control";
        configuration.enabled = true;
        ASSERT_TRUE(netfilter::saveFilterConfiguration(configuration));
        // A missing state counts as not running yet, so the loop keeps processing events until the
        // control client reports a running filter.
        ASSERT_TRUE(processEventsUntil([&] {
            const auto state = control.state();
            return state && state->running;
        })) << extension->log();
        // Waits a second time, until `judgesNewFlowsAtOnce` holds, so that the first `open` of a
        // test meets a filter in that state.
        ASSERT_TRUE(processEventsUntil([&] { return judgesNewFlowsAtOnce(control); })) << extension->log();
    }

    // Signs a copy of the sleeping program as `identifier` under root/bin and runs it with
    // argument "300" and its own log. The process is kept in `children` for the life of the
    // fixture, and its pid is returned so flows can carry its audit token.
    pid_t child(const std::string& name, const std::string& identifier) {
        const auto program = bridge.signing().signedCopy(sleepingProgram(), root.path() / "bin" / name,
                                                         TestIdentity{TestKey::development, identifier, demoTeam});
        children.push_back(std::make_unique<BackgroundProgram>(program, std::vector<std::string>{"300"},
                                                               root.path() / "logs" / (name + ".log")));
        return children.back()->pid();
    }

    // Each call gets a fresh random flow id, so two messages for one pid are different flows. If
    // no audit token is found for the pid, both tokens stay empty; when one is found, the app and
    // process tokens are the same bytes.
    static NewFlowMessage flowOf(pid_t pid) {
        NewFlowMessage message;
        message.flow = Uuid::random();
        if (const auto token = codesign::AuditToken::forProcess(pid)) {
            const auto bytes = token->bytes();
            message.appToken = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
            message.processToken = message.appToken;
        }
        message.remoteHostname = "example.com";
        message.remoteAddress = "93.184.216.34";
        message.remotePort = 443;
        return message;
    }

    // A missing reply becomes nullopt, so `ASSERT_EQ(open(...), Kind::allow)` also fails when the
    // filter does not answer.
    std::optional<Kind> open(const NewFlowMessage& flow) {
        const auto reply = control.newFlow(flow);
        return reply ? std::optional(reply->verdict) : std::nullopt;
    }

    // Every fetched event is appended to `seen`, so a drop fetched during an earlier call still
    // counts later. Returns whether an update change with its flag set has been seen for this
    // flow's id.
    bool dropped(const NewFlowMessage& flow) {
        if (const auto reply = control.events()) {
            seen.insert(seen.end(), reply->events.begin(), reply->events.end());
        }
        return std::find(seen.begin(), seen.end(), VerdictChange{flow.flow, VerdictChange::Kind::update, true}) !=
               seen.end();
    }

    // Builds the coordinator on the fixture's catalog, workspace, icons and settings, with
    // workspace observation off, and routes bridge calls through the real client.
    std::unique_ptr<FirewallCoordinator> makeCoordinator() {
        FirewallCoordinator::Environment environment;
        environment.catalog = &catalog;
        environment.workspace = &workspace;
        environment.icons = &icons;
        environment.iconDirectory = root.path() / "icons";
        environment.observeWorkspace = false;
        environment.bridge = TrafficBridgeOperations::of(client);
        // The helper is already running: it is not registered as a launch daemon here.
        environment.bridge.registerTrafficBridgeHelper = [](bool) {};
        // Reports that the helper needs no approval.
        environment.bridge.helperRequiresApproval = [] { return false; };
        return std::make_unique<FirewallCoordinator>(standard, std::move(environment));
    }

    // Members are built in declaration order. `bridge` needs `root`, `catalog` needs `workspace`,
    // and `client` needs `standard`, so that order must be kept.
    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    netfilter::control::ControlClient control;
    std::unique_ptr<BackgroundProgram> extension;
    std::vector<std::unique_ptr<BackgroundProgram>> children;
    std::vector<VerdictChange> seen;
    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::InstalledApplicationIcons icons;
    app::Settings standard{defaults::Defaults::standard()};
    // The callback captures `this` and feeds each observed-owner registry into `catalog`. Because
    // `client` is declared last, it is destroyed before the members the callback uses.
    TrafficBridgeClient client{standard, [this](const ObservedOwnerRegistry& registry) {
                                   catalog.publishObservedOwners(registry);
                               }};
};

TEST_F(CoordinatedFirewall, ASwitchBlocksOneApplicationsFlowsAndAllowsThemAgainAndUsageShowsItsBytes) {
    // Control is stored as on before the coordinator is made, so the coordinator starts out
    // enforcing.
    standard.set("halvern.filterEnabled", true);
    auto coordinator = makeCoordinator();
    coordinator->addApplications({"com.example.blocked", "Blocked", root.path() / "Applications/Blocked.app"});
    const pid_t blocked = child("blocked", "com.example.blocked");
    const pid_t fine = child("fine", "com.example.fine");
    const auto openBlocked = flowOf(blocked);
    const auto openFine = flowOf(fine);
    ASSERT_EQ(open(openBlocked), Kind::allow);
    ASSERT_EQ(open(openFine), Kind::allow);
    // The first lookups of the two processes settle within their 2-second limit.
    processEventsUntil([] { return false; }, 2.5);

    // The switch: the open flow and new flows of the blocked application are dropped, the other passes.
    const auto flipped = Clock::now();
    coordinator->setAccess("com.example.blocked", false);
    // -1 means no drop has been seen yet; the first sighting fixes the elapsed time, so later
    // polls do not overwrite it.
    double openFlowDrop = -1;
    ASSERT_TRUE(processEventsUntil([&] {
        if (openFlowDrop < 0 && dropped(openBlocked)) {
            openFlowDrop = std::chrono::duration<double, std::milli>(Clock::now() - flipped).count();
        }
        return openFlowDrop >= 0;
    })) << extension->log();
    std::cout << "switch to drop of an open flow: " << openFlowDrop << " ms\n";
    // Recorded as a test property, cut down to whole milliseconds.
    RecordProperty("switchToOpenFlowDropMilliseconds", static_cast<int>(openFlowDrop));
    EXPECT_EQ(open(flowOf(blocked)), Kind::drop);
    EXPECT_EQ(open(flowOf(fine)), Kind::allow);
    // The other application's open flow must never get a drop event.
    EXPECT_FALSE(dropped(openFine));
    EXPECT_FALSE(coordinator->rulePublicationError());

    // Allowed again: new flows pass.
    coordinator->setAccess("com.example.blocked", true);
    // The allow decision may take time to reach the filter, so the loop keeps opening fresh flows
    // until one is allowed.
    ASSERT_TRUE(processEventsUntil([&] { return open(flowOf(blocked)) == Kind::allow; })) << extension->log();

    // The bytes of a flow reach the period's usage, under a row of their own.
    const auto counted = flowOf(blocked);
    ASSERT_EQ(open(counted), Kind::allow);
    // Closes the flow with 5000 and 300 bytes, which the poll below expects as that application's
    // totals.
    ASSERT_TRUE(control.report({counted.flow, netfilter::ReportEvent::flowClosed, 5000, 300}));
    ASSERT_TRUE(processEventsUntil([&] {
        // Totals change only after a usage query is answered, so each poll asks for one again.
        coordinator->refreshTraffic();
        const auto& totals = coordinator->trafficByApplication();
        const auto found = totals.find("com.example.blocked");
        return found != totals.end() && found->second == TrafficByteTotals{5000, 300};
    })) << extension->log();
    // At least, not equal: the overall inbound total can also hold bytes from other flows.
    EXPECT_GE(coordinator->trafficTotals().inbound, 5000);
}

} // namespace
} // namespace halvern::testing
