// The firewall as it runs: the helper and the content-filter extension under a temporary root, the
// filter configuration enabled, rules published by a copy of halvern-bridge signed as the app, and flows of
// real, signed child processes brought to the filter through its control socket.
#include "shared/bridge/TrafficBridgeContract.h"
#include "platform/codesign/AuditToken.h"
#include "platform/netfilter/ControlClient.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/xpc/Listener.h"
#include "shared/records/TrafficDetailQuery.h"
#include "shared/records/TrafficDetailsReply.h"
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/FilterStart.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/support/Eventually.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;
using netfilter::NewFlowVerdict;
using netfilter::VerdictChange;
using netfilter::control::ControlClient;
using netfilter::control::NewFlowMessage;
using netfilter::control::ReportMessage;
using Clock = std::chrono::steady_clock;
using Kind = NewFlowVerdict::Kind;

constexpr const char* extensionIdentifier = "com.tovesmark.halvern.Proxy";
constexpr const char* otherTeam = "ABCDE12345";
// What the extension logs when a delivery of counts to the helper fails.
constexpr const char* deliveryFailed = "Traffic helper unavailable; retaining counters for retry";

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Firewall : public ::testing::Test {
protected:
    // The helper, the extension and the saved configuration that enables the filter.
    void startFirewall() {
        // The helper is started before the extension, and `startExtension` then waits on the
        // extension alone; the impostor test calls `startExtension` by itself so that the helper's
        // service name stays free for its own listener.
        bridge.start();
        ASSERT_NO_FATAL_FAILURE(startExtension());
    }

    // Launches the built extension with no arguments, logging to logs/extension.log, and goes
    // through four waits in order: the control service is registered, the enabled configuration
    // naming the extension's bundle identifier is saved, the control client reports the filter
    // running, and `judgesNewFlowsAtOnce` holds. Each assertion prints the extension's log, so a
    // failed start shows why.
    void startExtension() {
        extension = std::make_unique<BackgroundProgram>(
            builtProgram(std::string("extension/") + extensionIdentifier), std::vector<std::string>{},
            root.path() / "logs" / "extension.log");
        ASSERT_TRUE(waitForService(netfilter::control::serviceName)) << extension->log();
        netfilter::FilterConfiguration configuration;
        configuration.filterDataProviderBundleIdentifier = extensionIdentifier;
        configuration.localizedDescription = "Halvern Traffic Control";
        configuration.enabled = true;
        ASSERT_TRUE(netfilter::saveFilterConfiguration(configuration));
        // `state()` is optional and empty while the control socket cannot be reached, so both its
        // presence and `running` are checked on every poll.
        ASSERT_TRUE(eventually([&] {
            const auto state = control.state();
            return state && state->running;
        })) << extension->log();
        // Running alone is not enough here: tests begin opening flows only after
        // `judgesNewFlowsAtOnce` holds for the control client.
        ASSERT_TRUE(eventually([&] { return judgesNewFlowsAtOnce(control); })) << extension->log();
    }

    // A small program running as a process signed with the identifier.
    BackgroundProgram& child(const std::string& name, const std::string& identifier) {
        // Signs a copy of `sleepingProgram` into bin/name with the development key, the given
        // signing identifier and `otherTeam` as its team, then starts it with "300" as its only
        // argument.
        const auto program =
            bridge.signing().signedCopy(sleepingProgram(), root.path() / "bin" / name,
                                        TestIdentity{TestKey::development, identifier, otherTeam});
        children.push_back(std::make_unique<BackgroundProgram>(program, std::vector<std::string>{"300"},
                                                               root.path() / "logs" / (name + ".log")));
        // The fixture owns every child until the test ends. The returned reference stays valid
        // when `children` grows, because the vector moves only the `unique_ptr`s, not the
        // programs.
        return *children.back();
    }

    // Every message gets a fresh random flow UUID, so two calls for the same pid are two distinct
    // flows. With a pid, that process's audit token fills both `appToken` and `processToken`. With
    // `nullopt`, both stay empty, which is how the tests make a flow without a token. A failed
    // token lookup records a non-fatal failure and also leaves the tokens empty.
    static NewFlowMessage flowOf(const std::optional<pid_t>& pid,
                                 std::optional<std::string> hostname = "example.com",
                                 std::string address = "93.184.216.34") {
        NewFlowMessage message;
        message.flow = Uuid::random();
        if (pid) {
            const auto token = codesign::AuditToken::forProcess(*pid);
            EXPECT_TRUE(token);
            if (token) {
                const auto bytes = token->bytes();
                message.appToken = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
                message.processToken = message.appToken;
            }
        }
        message.remoteHostname = std::move(hostname);
        message.remoteAddress = std::move(address);
        message.remotePort = 443;
        return message;
    }

    // A lost reply becomes `nullopt`, so comparing it with any `Kind` fails the check instead of
    // dereferencing nothing.
    std::optional<Kind> open(const NewFlowMessage& flow) {
        const auto reply = control.newFlow(flow);
        if (!reply) {
            return std::nullopt;
        }
        return reply->verdict;
    }

    // Counts are running totals for the flow, not increments. Reporting 1000 and later 3000 for
    // one flow leaves the helper at 3000, as the clearing test checks. `closed` switches the event
    // from statistics to `flowClosed`.
    bool report(const NewFlowMessage& flow, std::int64_t in, std::int64_t out, bool closed = false) {
        return control.report(ReportMessage{
            flow.flow, closed ? netfilter::ReportEvent::flowClosed : netfilter::ReportEvent::statistics, in,
            out});
    }

    // Every verdict change so far.
    const std::vector<VerdictChange>& changes() {
        // Whatever a poll returns is appended to `seen`, so a change fetched during an earlier
        // poll is still found by later checks.
        if (const auto reply = control.events()) {
            seen.insert(seen.end(), reply->events.begin(), reply->events.end());
        }
        return seen;
    }

    // Matches flow, kind and drop exactly through `VerdictChange` equality. A resume that lets the
    // flow go and one that drops it are different changes.
    bool changed(const NewFlowMessage& flow, VerdictChange::Kind kind, bool drop) {
        const auto& all = changes();
        return std::find(all.begin(), all.end(), VerdictChange{flow.flow, kind, drop}) != all.end();
    }

    // True for any change at all to the flow, whatever its kind or drop flag.
    bool changedAtAll(const NewFlowMessage& flow) {
        const auto& all = changes();
        return std::any_of(all.begin(), all.end(),
                           [&](const VerdictChange& change) { return change.flow == flow.flow; });
    }

    // The list carries plain blocked identifiers as well as marker entries such as the
    // deny-unknown and pause identifiers and "halvern.allow:"-prefixed exceptions. It is always
    // sent with the default history policy, and success means the rules service answered exactly
    // "YES".
    bool publish(const std::vector<std::string>& identifiers) {
        const auto text =
            json::encode(TrafficRulePublication{identifiers, TrafficHistoryPolicy::defaultPolicy()});
        return app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {*text}) == "YES";
    }

    // Inbound and outbound bytes of an identifier in the helper's ledger.
    std::optional<std::pair<std::int64_t, std::int64_t>> usage(const std::string& identifier) {
        return app.usage(identifier);
    }

    // An empty `usage` never equals the pair, so an identifier missing from the ledger reads as
    // false rather than failing.
    bool usageIs(const std::string& identifier, std::int64_t in, std::int64_t out) {
        return usage(identifier) == std::pair<std::int64_t, std::int64_t>{in, out};
    }

    // The helper's detail records of an identifier, of all time.
    std::optional<TrafficDetailsReply> detailsOf(const std::string& identifier) {
        // The `false` flag is passed as given. The range from "0" to "4e9" seconds is wide enough
        // to take every record written while the test runs.
        const auto query = json::encode(TrafficDetailQuery{{identifier}, false});
        const auto reply =
            app.reply(BridgeService::ledger, "trafficDetails:since:until:withReply:", {*query, "0", "4e9"});
        EXPECT_TRUE(reply);
        if (!reply) {
            return std::nullopt;
        }
        auto details = json::decode<TrafficDetailsReply>(*reply);
        // On bad JSON, the raw reply is printed, and the empty optional from `decode` is still
        // returned.
        EXPECT_TRUE(details) << *reply;
        return details;
    }

    // How many times the extension has logged the text.
    std::size_t timesLogged(const std::string& text) const {
        const auto log = extension->log();
        std::size_t count = 0;
        // Each search restarts one character after the previous match. The whole log is read again
        // on every call, so the count covers everything logged since the extension started.
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // Lets a new process's first lookup finish: it is settled within its 2-second limit.
    static void letLookupsSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }

    // Member order is initialization order: `root` must exist before `bridge` takes it, and
    // `bridge` before `app` is created from it.
    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    // The test's line to the extension's control socket; `open`, `report` and `changes` all go
    // through it.
    ControlClient control;
    std::unique_ptr<BackgroundProgram> extension;
    std::vector<std::unique_ptr<BackgroundProgram>> children;
    // Accumulates every verdict change fetched so far; see `changes`.
    std::vector<VerdictChange> seen;
};

TEST_F(Firewall, APublishedRuleDropsNewAndOpenFlowsOfTheBlockedIdentityOnly) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    const pid_t blocked = child("blocked", "com.example.blocked").pid();
    const pid_t fine = child("fine", "com.example.fine").pid();
    // Both flows are opened before anything is published, so the blocked identity has an open flow
    // for the rule to drop later.
    const auto openBlocked = flowOf(blocked);
    const auto openFine = flowOf(fine);
    ASSERT_EQ(open(openBlocked), Kind::allow);
    ASSERT_EQ(open(openFine), Kind::allow);
    // Gives each new process's first lookup time to finish before the rule arrives, so a late
    // lookup cannot be mistaken for the rule's effect.
    letLookupsSettle();

    ASSERT_TRUE(publish({"com.example.blocked"}));
    const auto published = Clock::now();
    // -1 marks a latency not yet seen. Each is taken once, at the first poll that observes its
    // drop, and measured from the moment `publish` returned.
    double newFlowLatency = -1;
    double openFlowLatency = -1;
    // Generous under the sanitizers; the latency is printed, and measured in a Release build.
    ASSERT_TRUE(eventually(
        [&] {
            // Every poll opens yet another flow for the blocked process until one is judged
            // `drop`.
            if (newFlowLatency < 0 && open(flowOf(blocked)) == Kind::drop) {
                newFlowLatency = millisecondsSince(published);
            }
            // The already open flow must receive an update that drops it.
            if (openFlowLatency < 0 && changed(openBlocked, VerdictChange::Kind::update, true)) {
                openFlowLatency = millisecondsSince(published);
            }
            return newFlowLatency >= 0 && openFlowLatency >= 0;
        },
        5));
    std::cout << "rule publication to drop: new flow " << newFlowLatency << " ms, open flow "
              << openFlowLatency << " ms\n";
    // Both latencies are truncated to whole milliseconds in the test report.
    RecordProperty("newFlowDropMilliseconds", static_cast<int>(newFlowLatency));
    RecordProperty("openFlowDropMilliseconds", static_cast<int>(openFlowLatency));

    EXPECT_EQ(open(flowOf(fine)), Kind::allow);
    // The 500 ms wait gives any wrong change for the other identity's open flow time to arrive.
    // Checking at once could pass only because nothing had been sent yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(changedAtAll(openFine)) << "the open flow of another identity is left alone";
    EXPECT_EQ(open(flowOf(blocked)), Kind::drop);
}

TEST_F(Firewall, DenyUnknownModeLetsOnlyItsExceptionsThroughAndAPauseStopsEverything) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    const pid_t allowed = child("allowed", "com.example.allowed").pid();
    const pid_t other = child("other", "com.example.other").pid();
    // Deny-unknown mode, with one exception given by its "halvern.allow:" entry.
    ASSERT_TRUE(publish({"com.tovesmark.halvern.deny-unknown", "halvern.allow:com.example.allowed"}));
    // Polled, because the publication takes effect some time after the reply.
    ASSERT_TRUE(eventually([&] { return open(flowOf(std::nullopt)) == Kind::drop; }))
        << "a flow without token is not an exception";

    // Unknown processes are held while their identity is resolved, then let go or dropped.
    const auto firstAllowed = flowOf(allowed);
    const auto firstOther = flowOf(other);
    // Both processes are new to the filter, so their first flows are held with `pause`. Each is
    // later resumed, letting it go (drop false) for the exception and dropping it (drop true) for
    // the other.
    EXPECT_EQ(open(firstAllowed), Kind::pause);
    EXPECT_EQ(open(firstOther), Kind::pause);
    EXPECT_TRUE(eventually([&] {
        return changed(firstAllowed, VerdictChange::Kind::resume, false) &&
               changed(firstOther, VerdictChange::Kind::resume, true);
    }));
    // With both identities now resolved, second flows get a verdict at once.
    const auto secondAllowed = flowOf(allowed);
    EXPECT_EQ(open(secondAllowed), Kind::allow);
    EXPECT_EQ(open(flowOf(other)), Kind::drop);

    // Publishing replaces the whole list. The pause entry alone drops both open flows of the
    // excepted process, and then every new flow, even one without a token.
    ASSERT_TRUE(publish({"com.tovesmark.halvern.all-traffic-pause"}));
    EXPECT_TRUE(eventually([&] {
        return changed(firstAllowed, VerdictChange::Kind::update, true) &&
               changed(secondAllowed, VerdictChange::Kind::update, true);
    }));
    EXPECT_EQ(open(flowOf(allowed)), Kind::drop);
    EXPECT_EQ(open(flowOf(std::nullopt)), Kind::drop);

    // The empty list removes both the pause and deny-unknown mode, so the once-refused identity is
    // allowed again.
    ASSERT_TRUE(publish({}));
    EXPECT_TRUE(eventually([&] { return open(flowOf(other)) == Kind::allow; }))
        << "an empty list blocks nothing";
}

TEST_F(Firewall, ReportedBytesReachTheHelpersUsageAndDetailsByRuleIdentifierMinuteAndScope) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    // The scenario's "bin/counted" path is relative to the demo directory, where the signed copy
    // is placed.
    const auto program =
        bridge.signing().signedCopy(sleepingProgram(), root.path() / "demo" / "bin" / "counted",
                                    TestIdentity{TestKey::development, "com.example.counted", otherTeam});
    const auto scenario = root.path() / "demo" / "scenario.json";
    std::ofstream(scenario) << R"({
        "processes": [{"name": "counted", "program": "bin/counted", "arguments": ["60"]}],
        "steps": [
            {"at": 0, "open": "internet", "process": "counted", "remoteHostname": "Example.COM",
             "remoteAddress": "93.184.216.34", "remotePort": 443},
            {"at": 0, "open": "local", "process": "counted", "remoteAddress": "192.168.1.20", "remotePort": 631},
            {"at": 0.2, "report": "internet", "bytesIn": 1000, "bytesOut": 100},
            {"at": 0.4, "close": "internet", "bytesIn": 5000, "bytesOut": 300},
            {"at": 0.4, "close": "local", "bytesIn": 700, "bytesOut": 0}
        ]})";
    // Wall-clock bounds taken around the run and the ledger wait. Each record's `minuteStart` must
    // lie between the minutes containing them; for example, `before` = 125.3 gives a lower bound
    // of 120.
    const double before = wallNow();
    const auto run =
        runProgram(builtProgram("tools/halvern-traffic/halvern-traffic"), {scenario.string()}, 30);
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_NE(run.standardOutput.find("verdict internet allow"), std::string::npos) << run.standardOutput;
    EXPECT_NE(run.standardOutput.find("close local in=700 out=0"), std::string::npos) << run.standardOutput;

    // Closing totals are final: internet 5000/300 plus local 700/0 gives 5700 in and 300 out. The
    // earlier 1000/100 report is absorbed into its flow's total, not added.
    ASSERT_TRUE(eventually([&] { return usageIs("com.example.counted", 5700, 300); }))
        << "usage: "
        << app.reply(BridgeService::ledger, "usageSince:until:withReply:", {"0", "1e10"}).value_or("none");
    const double after = wallNow();

    const auto details = detailsOf("com.example.counted");
    ASSERT_TRUE(details);
    std::int64_t internetIn = 0;
    std::int64_t localIn = 0;
    // Every record must be minute-aligned and carry the counted process as its source. Inbound
    // bytes are summed per scope: the "Example.COM" flow must be stored as "example.com", and the
    // local flow must have no hostname.
    for (const auto& record : details->records) {
        EXPECT_EQ(record.bundleIdentifier, "com.example.counted");
        EXPECT_GE(record.minuteStart, static_cast<std::int64_t>(std::floor(before / 60)) * 60);
        EXPECT_LE(record.minuteStart, static_cast<std::int64_t>(std::floor(after / 60)) * 60);
        EXPECT_EQ(record.minuteStart % 60, 0);
        ASSERT_TRUE(record.source);
        EXPECT_EQ(record.source->signingIdentifier, "com.example.counted");
        if (record.connection.scope == TrafficNetworkScope::internet) {
            EXPECT_EQ(record.connection.hostname, "example.com");
            internetIn += record.inbound;
        } else {
            EXPECT_EQ(record.connection.scope, TrafficNetworkScope::local);
            EXPECT_FALSE(record.connection.hostname);
            localIn += record.inbound;
        }
    }
    EXPECT_EQ(internetIn, 5000);
    EXPECT_EQ(localIn, 700);
}

TEST_F(Firewall, AConnectionOpenWhenServerNamesAreClearedStaysNameless) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    const pid_t process = child("named", "com.example.named").pid();
    const auto before = flowOf(process);
    ASSERT_EQ(open(before), Kind::allow);
    ASSERT_TRUE(report(before, 1000, 10));
    ASSERT_TRUE(eventually([&] { return usageIs("com.example.named", 1000, 10); }));

    // Clears server names while the first flow is still open.
    ASSERT_EQ(app.reply(BridgeService::rules, "clearDomainHistoryWithReply:"), "YES");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a statistics report a second at most
    // The earlier flow's running total rises from 1000 to 3000. A new flow to example.org adds
    // 500, so usage becomes 3000 + 500 = 3500 in and 30 + 5 = 35 out.
    ASSERT_TRUE(report(before, 3000, 30));
    const auto after = flowOf(process, "example.org");
    ASSERT_EQ(open(after), Kind::allow);
    ASSERT_TRUE(report(after, 500, 5));
    ASSERT_TRUE(eventually([&] { return usageIs("com.example.named", 3500, 35); }));

    const auto details = detailsOf("com.example.named");
    ASSERT_TRUE(details);
    std::int64_t nameless = 0;
    std::int64_t named = 0;
    // All 3000 inbound bytes of the earlier flow, both the 1000 counted before the clearing and
    // the 2000 after, must land in records without a hostname. Only the flow opened afterwards
    // keeps its name.
    for (const auto& record : details->records) {
        if (record.connection.hostname) {
            EXPECT_EQ(record.connection.hostname, "example.org")
                << "only the connection opened after the clearing";
            named += record.inbound;
        } else {
            nameless += record.inbound;
        }
    }
    EXPECT_EQ(nameless, 3000);
    EXPECT_EQ(named, 500);
}

TEST_F(Firewall, CountsMadeWhileTheHelperIsAwayAreDeliveredOnceItReturns) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    const pid_t process = child("steady", "com.example.steady").pid();
    const auto flow = flowOf(process);
    ASSERT_EQ(open(flow), Kind::allow);
    ASSERT_TRUE(report(flow, 1000, 10));
    ASSERT_TRUE(eventually([&] { return usageIs("com.example.steady", 1000, 10); }));
    // The helper writes its ledger two seconds after the batch; it must be on disk before the stop.
    const auto ledger =
        readHistoryOnceItHolds(bridge.container() / "traffic-ledger-v1.json", "com.example.steady");
    ASSERT_NE(ledger.find("com.example.steady"), std::string::npos) << ledger;

    // The baseline lets the later check see a new failure even if earlier ones were logged.
    const auto failedBefore = timesLogged(deliveryFailed);
    bridge.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a statistics report a second at most
    // Both reports, a running total and then the closing total, are made while the helper is
    // stopped. The 1100 ms waits keep them in separate statistics reports.
    ASSERT_TRUE(report(flow, 3000, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(report(flow, 5000, 50, true));
    ASSERT_TRUE(eventually([&] { return timesLogged(deliveryFailed) > failedBefore; }))
        << "their delivery fails while the helper is away\n"
        << extension->log();

    bridge.start();
    // After the restart, the retained counters are delivered. Usage reaches the closing total of
    // 5000/50, not the sum of the reports.
    EXPECT_TRUE(eventually([&] { return usageIs("com.example.steady", 5000, 50); }))
        << "usage: "
        << app.reply(BridgeService::ledger, "usageSince:until:withReply:", {"0", "1e10"}).value_or("none");
    // The 1500 ms wait gives any repeated delivery time to land. The usage must still be 5000/50.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(usageIs("com.example.steady", 5000, 50)) << "nothing is counted twice";
}

// Answers whatever the extension would ask of the helper, and counts what reaches it.
class Impostor : public xpc::ListenerDelegate,
                 public xpc::ExportedObject,
                 public std::enable_shared_from_this<Impostor> {
public:
    // Accepts every connection and counts it. It exports the two rule reads and the ledger
    // delivery, with itself as the object answering them.
    bool shouldAcceptNewConnection(xpc::Listener&,
                                   const std::shared_ptr<xpc::Connection>& connection) override {
        ++connections;
        xpc::Interface interface;
        interface.add(trafficbridge::selectors::readBlockedRules, {});
        interface.add(trafficbridge::selectors::readBlockedRulesUnlessRevision, {xpc::ValueKind::text});
        interface.add(trafficbridge::selectors::recordLedgerEvents, {xpc::ValueKind::data});
        connection->setExportedInterface(interface);
        connection->setExportedObject(shared_from_this());
        connection->resume();
        return true;
    }

    void receive(const std::string& selector, std::vector<xpc::Value>, xpc::Reply reply) override {
        // Counts every message that reaches it, whatever the selector.
        ++calls;
        if (selector == trafficbridge::selectors::readBlockedRules ||
            selector == trafficbridge::selectors::readBlockedRulesUnlessRevision) {
            // For either rule read, it answers with a rules document whose only blocked identifier
            // is the pause of all traffic. Anything else gets `true`.
            const std::string rules =
                R"({"schemaVersion":2,"revision":"6F1D5B0C-3C0A-4B7E-9A43-2D7C1F5E8A90",)"
                R"("blockedIdentifiers":["com.tovesmark.halvern.all-traffic-pause"],)"
                R"("historyPolicy":{"recordsDomains":true,"retentionDays":7}})";
            reply(xpc::Value::data(xpc::Data(rules.begin(), rules.end())));
        } else {
            reply(xpc::Value::boolean(true));
        }
    }

    // Atomics, because the listener's callbacks write these counters while the test thread reads
    // them.
    std::atomic<int> connections{0};
    std::atomic<int> calls{0};
};

TEST_F(Firewall, AHelperImpostorIsNeverToldAnythingAndItsRulesAreNeverTaken) {
    // This process, unsigned, listens where the helper would.
    const auto impostor = std::make_shared<Impostor>();
    // The helper is never started here. The unsigned test process takes the helper's ledger
    // service name instead.
    const auto listener = xpc::Listener::machService(std::string(trafficbridge::ledgerServiceName));
    ASSERT_TRUE(listener);
    listener->setDelegate(impostor);
    listener->resume();
    ASSERT_NO_FATAL_FAILURE(startExtension());

    const pid_t process = child("victim", "com.example.victim").pid();
    const auto flow = flowOf(process);
    ASSERT_EQ(open(flow), Kind::allow);
    ASSERT_TRUE(report(flow, 4000, 40, true));
    // At least five connections show the extension reconnecting repeatedly rather than giving up.
    EXPECT_TRUE(eventually([&] { return impostor->connections >= 5; })) << "the extension keeps trying";
    EXPECT_TRUE(eventually([&] { return timesLogged(deliveryFailed) > 0; })) << "the counts were offered";
    // The flow is still allowed, so the pause in the impostor's rules was not applied. Zero calls
    // means no message of either kind reached it.
    EXPECT_EQ(open(flowOf(process)), Kind::allow) << "the impostor's pause of all traffic is not taken";
    EXPECT_EQ(impostor->calls, 0);
    listener->invalidate();
}

TEST(Extension, ExportsItsFunctionsUnderTheirPlainNames) {
    // `nm -D --defined-only` lists only the dynamic symbols that the built extension defines.
    const auto run =
        runProgram("/usr/bin/nm", {"-D", "--defined-only",
                                   builtProgram(std::string("extension/") + extensionIdentifier).string()});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    // Each name is searched with " T " in front and a newline after. This matches only a defined
    // text symbol with exactly that name, not a longer name that begins with it.
    for (const char* name :
         {" T HalvernReadTrafficAccessRules\n", " T HalvernReadTrafficAccessRulesUnlessRevision\n",
          " T HalvernDeliverTrafficLedgerEvents\n", " T HalvernCopyApplePlatformSigningIdentifier\n"}) {
        EXPECT_NE(run.standardOutput.find(name), std::string::npos) << name;
    }
}

} // namespace
} // namespace halvern::testing
