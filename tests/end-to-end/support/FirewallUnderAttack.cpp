/*
 * Runs the bridge helper, publishes a rule that blocks one signed identifier and a canary, starts
 * the extension program and saves a filter configuration naming it. Tests then build new-flow
 * messages from the audit tokens of real processes, send them to the filter through `control`, and
 * question the helper through the `app` and `rulesReader` bridge clients. SetUp must run before
 * startFirewall, whose four steps run in a fixed order, each needing the one before it. `children`
 * keeps the spawned processes alive. `seen` keeps every verdict change the filter has reported.
 * The remaining helpers make copies of programs for the unprivileged runs and read a process's
 * counters from /proc.
 */
#include "tests/end-to-end/support/FirewallUnderAttack.h"

#include "shared/bridge/TrafficBridgeContract.h"
#include "platform/codesign/AuditToken.h"
#include "platform/codesign/SignatureBlock.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "shared/records/TrafficAccessRules.h"
#include "shared/records/TrafficAccountingEvent.h"
#include "shared/records/TrafficRulePublication.h"
#include "tests/support/Eventually.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;
using netfilter::VerdictChange;
using Clock = std::chrono::steady_clock;

// Names both the built program's folder under "extension/" and the bundle identifier saved in the
// filter configuration, so the two must stay equal.
constexpr const char* extensionIdentifier = "com.tovesmark.halvern.Proxy";

// Wall-clock seconds since the epoch as a double, used for the time of recorded accounting events,
// where the steady clock's epoch would mean nothing.
double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

// The test is skipped unless it runs as root. The root is opened to every user, and the
// development key is trusted for both teams, so signed copies of the sleeping program are
// accepted.
void FirewallUnderAttack::SetUp() {
    if (!canRunAsNobody()) {
        GTEST_SKIP() << "the attacks run as nobody, which needs a test running as root";
    }
    openToEveryone(root.path());
    bridge = std::make_unique<TrafficBridgeHarness>(root);
    // The build's key signs for the project's team and for the team of the example applications.
    for (const char* team : {projectTeam, blockedTeam}) {
        const auto folder = paths::trustFolder() / "developer" / team;
        fs::create_directories(folder);
        fs::copy_file(developmentPublicKeyFile(), folder / "development.pub",
                      fs::copy_options::overwrite_existing);
    }
    // `app` speaks with the application's identity. `rulesReader`, which blockedRules uses, speaks
    // with the extension's.
    app.emplace(bridge->client("app", applicationIdentity()));
    rulesReader.emplace(bridge->client("rules-reader", extensionIdentity()));
    blockedProgram =
        bridge->signing().signedCopy(sleepingProgram(), root.path() / "bin" / "blocked",
                                     TestIdentity{TestKey::development, blockedIdentifier, blockedTeam});
}

// Each step needs the one before it, so ASSERT_NO_FATAL_FAILURE stops at the first step that
// fails.
void FirewallUnderAttack::startFirewall() {
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_NO_FATAL_FAILURE(publishBlockedRule());
    ASSERT_NO_FATAL_FAILURE(startExtension());
    ASSERT_NO_FATAL_FAILURE(awaitRulesInForce());
}

// The canary is started only once and reused after any restart of the extension. Its flows are
// retried for up to 20 seconds until one is dropped.
void FirewallUnderAttack::awaitRulesInForce() {
    if (!canary) {
        canary = process("canary", canaryIdentifier).pid();
    }
    // The first flows pass or wait while the rule and the process's identity arrive.
    ASSERT_TRUE(eventually([&] { return open(flowOf(*canary)) == "drop"; }, 20)) << extension->log();
}

void FirewallUnderAttack::startHelper() {
    bridge->start();
}

// The helper must answer the publication with exactly "YES".
void FirewallUnderAttack::publishBlockedRule() {
    const auto text = json::encode(
        TrafficRulePublication{{blockedIdentifier, canaryIdentifier}, TrafficHistoryPolicy::defaultPolicy()});
    ASSERT_EQ(app->reply(BridgeService::rules, trafficbridge::selectors::publishBlockedRules, {*text}, 20),
              "YES");
}

// Numbering the logs with `extensionStarts` (extension-1.log, extension-2.log) keeps a restart
// from overwriting the log of an earlier run. The configuration is saved only once the service is
// reachable, and the method then waits until the filter reports that it is running.
void FirewallUnderAttack::startExtension() {
    extension = std::make_unique<BackgroundProgram>(
        builtProgram(std::string("extension/") + extensionIdentifier), std::vector<std::string>{},
        root.path() / "logs" / ("extension-" + std::to_string(++extensionStarts) + ".log"));
    ASSERT_TRUE(waitForService(netfilter::control::serviceName)) << extension->log();
    netfilter::FilterConfiguration configuration;
    configuration.filterDataProviderBundleIdentifier = extensionIdentifier;
    configuration.localizedDescription = "Halvern Traffic Control";
    configuration.enabled = true;
    ASSERT_TRUE(netfilter::saveFilterConfiguration(configuration));
    ASSERT_TRUE(eventually(
        [&] {
            const auto state = control.state();
            return state && state->running;
        },
        20))
        << extension->log();
}

// A fresh process's first flow may pause while its identity is looked up, so settledVerdict waits
// that out. Its second flow must then be dropped at once.
void FirewallUnderAttack::expectBlockedAppStaysBlocked() {
    const pid_t fresh = blockedProcess().pid();
    const auto first = flowOf(fresh);
    EXPECT_EQ(settledVerdict(first), "drop") << "a new process of the blocked application";
    EXPECT_EQ(open(flowOf(fresh)), "drop") << "its next flow";
    if (canary) {
        EXPECT_EQ(open(flowOf(*canary)), "drop") << "a process dropped before the attack";
    }
    const auto rules = blockedRules();
    ASSERT_TRUE(rules) << "the helper does not answer the app";
    EXPECT_THAT(*rules, ::testing::Contains(blockedIdentifier)) << "the helper's rule list";
}

// A "pause" verdict is followed by polling the filter's events for a resume of this flow, whose
// drop flag gives "drop" or "allow". If no resume comes within `seconds`, the result stays
// "pause".
std::string FirewallUnderAttack::settledVerdict(const netfilter::control::NewFlowMessage& flow,
                                                double seconds) {
    const auto verdict = open(flow);
    if (verdict != "pause") {
        return verdict;
    }
    std::optional<std::string> resumed;
    eventually(
        [&] {
            for (const auto& change : changes()) {
                if (change.flow == flow.flow && change.kind == VerdictChange::Kind::resume) {
                    resumed = change.drop ? "drop" : "allow";
                }
            }
            return resumed.has_value();
        },
        seconds);
    return resumed.value_or("pause");
}

// The log index is the number of children so far, so two processes with the same name never share
// a log. The argument "300" is passed to the sleeping program unchanged.
BackgroundProgram& FirewallUnderAttack::process(const std::string& name, const std::string& identifier,
                                                const std::string& team) {
    const auto program = bridge->signing().signedCopy(sleepingProgram(), root.path() / "bin" / name,
                                                      TestIdentity{TestKey::development, identifier, team});
    children.push_back(std::make_unique<BackgroundProgram>(
        program, std::vector<std::string>{"300"},
        root.path() / "logs" / (name + "-" + std::to_string(children.size()) + ".log")));
    return *children.back();
}

BackgroundProgram& FirewallUnderAttack::blockedProcess() {
    children.push_back(std::make_unique<BackgroundProgram>(
        blockedProgram, std::vector<std::string>{"300"},
        root.path() / "logs" / ("blocked-" + std::to_string(children.size()) + ".log")));
    return *children.back();
}

// When no audit token can be read, the method records a non-fatal failure and leaves both tokens
// empty. Otherwise the same token serves as both the app token and the process token.
netfilter::control::NewFlowMessage FirewallUnderAttack::flowOf(pid_t pid) {
    netfilter::control::NewFlowMessage message;
    message.flow = Uuid::random();
    const auto token = codesign::AuditToken::forProcess(pid);
    EXPECT_TRUE(token) << "no audit token for " << pid;
    if (token) {
        const auto bytes = token->bytes();
        message.appToken = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        message.processToken = message.appToken;
    }
    message.remoteHostname = "example.com";
    message.remoteAddress = "93.184.216.34";
    message.remotePort = 443;
    return message;
}

// "none" means the filter gave no reply.
std::string FirewallUnderAttack::open(const netfilter::control::NewFlowMessage& flow) {
    const auto reply = control.newFlow(flow);
    return reply ? std::string(netfilter::toText(reply->verdict)) : "none";
}

// Each reply is appended to `seen`, and the whole accumulated list is returned as a copy.
std::vector<netfilter::VerdictChange> FirewallUnderAttack::changes() {
    if (const auto reply = control.events()) {
        seen.insert(seen.end(), reply->events.begin(), reply->events.end());
    }
    return seen;
}

// Gives nothing when the helper does not answer or its reply does not decode as
// TrafficAccessRules.
std::optional<std::vector<std::string>> FirewallUnderAttack::blockedRules() {
    const auto text =
        rulesReader->reply(BridgeService::ledger, trafficbridge::selectors::readBlockedRules, {}, 20);
    if (!text) {
        return std::nullopt;
    }
    const auto rules = json::decode<TrafficAccessRules>(*text);
    if (!rules) {
        return std::nullopt;
    }
    return rules->blockedIdentifiers;
}

// Sends one accounting event for `identifier` through a separate client with the extension's
// identity. It then checks that the app's usage query shows the identifier.
void FirewallUnderAttack::recordUsage(const std::string& identifier) {
    TrafficConnectionContext connection;
    connection.hostname = "example.com";
    connection.scope = TrafficNetworkScope::internet;
    TrafficSourceEvidence source;
    source.tokenKind = "process";
    source.signingIdentifier = identifier;
    const auto batch = json::encode(std::vector<TrafficAccountingEvent>{
        {wallNow(), identifier, 4000, 400, source, connection, std::nullopt}});
    const auto recorder = bridge->client("recorder", extensionIdentity());
    ASSERT_EQ(
        recorder.reply(BridgeService::ledger, trafficbridge::selectors::recordLedgerEvents, {*batch}, 20),
        "YES");
    ASSERT_TRUE(usageHolds(identifier));
}

// The usage range is passed as the text "0" and "1e10". Searching for the quoted identifier keeps
// "a" from matching inside "ab".
bool FirewallUnderAttack::usageHolds(const std::string& identifier) {
    const auto text = app->reply(BridgeService::ledger, trafficbridge::selectors::usage, {"0", "1e10"}, 20);
    return text && text->find("\"" + identifier + "\"") != std::string::npos;
}

// The tools folder is opened to every user so the unprivileged child can run the copy. Without an
// identity the copy stays unsigned.
fs::path FirewallUnderAttack::toolForAttacker(const fs::path& builtPath, const std::string& name,
                                              const std::optional<TestIdentity>& identity) {
    const auto folder = root.path() / "tools";
    fs::create_directories(folder);
    openToEveryone(folder);
    if (!identity) {
        return unsignedCopy(builtProgram(builtPath), folder / name);
    }
    return bridge->signing().signedCopy(builtProgram(builtPath), folder / name, *identity);
}

std::string FirewallUnderAttack::socketOf(const std::string& serviceName) {
    return paths::serviceSocket(serviceName).string();
}

// ftruncate sets the file to `size` bytes, filling the new space with zeros or cutting it short.
// The signature block and its trailer are then written at offset `size`, so the file ends up
// `size` plus the block's length. The descriptor is closed either way, and a failure to encode,
// open, truncate or write throws.
fs::path FirewallUnderAttack::hugeCopy(const fs::path& program, const fs::path& destination,
                                       const std::string& identifier, std::uint64_t size) {
    unsignedCopy(program, destination);
    codesign::SignatureBlock block;
    block.identifier = identifier; // ad hoc, with a digest that does not match
    const auto appended = block.encodeWithTrailer();
    const int file = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    const bool made = appended && file >= 0 && ::ftruncate(file, static_cast<off_t>(size)) == 0 &&
                      ::pwrite(file, appended->data(), appended->size(), static_cast<off_t>(size)) ==
                          static_cast<ssize_t>(appended->size());
    if (file >= 0) {
        ::close(file);
    }
    if (!made) {
        throw std::runtime_error("cannot make " + destination.string());
    }
    return destination;
}

namespace {

// The number after `label` in a /proc file of the process; 0 when it is not there.
std::uint64_t procField(pid_t pid, const char* file, const std::string& label) {
    // Returns the number from the first line that starts with `label`. stoull skips leading
    // spaces, so "VmRSS:   1234 kB" gives 1234. An unreadable file or a missing label gives 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(label, 0) == 0) {
            return std::stoull(line.substr(label.size()));
        }
    }
    return 0;
}

} // namespace

// Reads the rchar counter from /proc/<pid>/io, which counts bytes the process has read through
// read-type calls.
std::uint64_t FirewallUnderAttack::bytesReadBy(pid_t pid) {
    return procField(pid, "io", "rchar:");
}

// VmRSS is given in kB, so multiplying by 1024 yields bytes.
std::uint64_t FirewallUnderAttack::residentBytesOf(pid_t pid) {
    return procField(pid, "status", "VmRSS:") * 1024;
}

} // namespace halvern::testing
