// The traffic bridge helper as its peers meet it: the real program under a temporary root, called
// through its sockets by copies of halvern-bridge signed as the app, the extension, another team's
// program and an unsigned one.
#include "helper/daemon/PublishedTrafficRules.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "shared/bridge/TrafficBridgeContract.h"
#include "shared/bridge/TrafficBridgeUsageReply.h"
#include "shared/records/TrafficAccountingEvent.h"
#include "shared/records/TrafficDetailQuery.h"
#include "shared/records/TrafficDetailsReply.h"
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/TrafficBridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace halvern::testing {
namespace {

namespace selectors = trafficbridge::selectors;
namespace fs = std::filesystem;
using enum BridgeService;

const std::string network = "0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10";

std::string batchText(double timestamp, const std::string& identifier, std::int64_t inbound,
                      const std::optional<std::string>& host) {
    TrafficConnectionContext connection;
    connection.hostname = host;
    connection.scope = TrafficNetworkScope::internet;
    connection.networkID = network;
    TrafficSourceEvidence source;
    source.tokenKind = "process";
    source.signingIdentifier = identifier + ".helper";
    return json::encode(std::vector<TrafficAccountingEvent>{
                            {timestamp, identifier, inbound, inbound / 2, source, connection, std::nullopt}})
        .value();
}

std::string publicationText(const std::vector<std::string>& identifiers) {
    return json::encode(TrafficRulePublication{identifiers, TrafficHistoryPolicy::defaultPolicy()}).value();
}

std::string filterConfigurationText(bool enabled) {
    netfilter::FilterConfiguration configuration;
    configuration.filterDataProviderBundleIdentifier = std::string(identifiers::extension);
    configuration.localizedDescription = "Halvern Traffic Control";
    configuration.enabled = enabled;
    return json::encode(configuration).value();
}

std::string queryText(const std::vector<std::string>& identifiers) {
    return json::encode(TrafficDetailQuery{identifiers, false}).value();
}

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class HelperService : public ::testing::Test {
protected:
    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
};

TEST_F(HelperService, ServesEachPeerOnlyWhatItsServiceAllows) {
    bridge.start();
    const std::map<std::string, BridgeClient> clients{
        {"app", bridge.client("app", applicationIdentity())},
        {"extension", bridge.client("extension", extensionIdentity())},
        {"other team", bridge.client("other-team", otherTeamIdentity())},
        {"unsigned", bridge.client("unsigned", std::nullopt)},
    };
    const std::map<std::string, std::vector<std::string>> calls{
        {selectors::recordLedgerEvents, {batchText(now(), "com.example", 100, "example.com")}},
        {selectors::usage, {"0", "1e10"}},
        {selectors::networkUsage, {network, "0", "1e10"}},
        {selectors::liveUsage, {"0", "1e10"}},
        {selectors::trafficDetails, {queryText({"com.example"}), "0", "4e9"}},
        {selectors::resetLedger, {}},
        {selectors::readBlockedRules, {}},
        {selectors::readBlockedRulesUnlessRevision, {Uuid::random().text()}},
        {selectors::publishBlockedRules, {publicationText({"com.example"})}},
        {selectors::clearDomainHistory, {}},
        {selectors::saveFilterConfiguration, {filterConfigurationText(true)}},
    };
    const std::set<std::string> ledgerSelectors{
        selectors::recordLedgerEvents, selectors::usage,
        selectors::networkUsage,       selectors::liveUsage,
        selectors::trafficDetails,     selectors::resetLedger,
        selectors::readBlockedRules,   selectors::readBlockedRulesUnlessRevision};
    // Who calls what: the extension records traffic and reads the rules; the app does everything else.
    const std::map<std::string, std::set<std::string>> callersOf{
        {"extension",
         {selectors::recordLedgerEvents, selectors::readBlockedRules,
          selectors::readBlockedRulesUnlessRevision}},
        {"app",
         {selectors::usage, selectors::networkUsage, selectors::liveUsage, selectors::trafficDetails,
          selectors::resetLedger, selectors::publishBlockedRules, selectors::clearDomainHistory,
          selectors::saveFilterConfiguration}},
    };

    struct Call {
        std::string client;
        BridgeService service;
        std::string selector;
        bool answered;
    };
    std::vector<Call> plan;
    for (const auto& [name, client] : clients) {
        for (const auto& [selector, arguments] : calls) {
            for (const auto service : {ledger, rules}) {
                const bool ledgerCall = ledgerSelectors.count(selector) != 0;
                const bool proper = ledgerCall == (service == ledger);
                const bool team = name == "app" || name == "extension";
                // Strangers are turned away on connecting, whatever they call: their proper calls suffice.
                if (!team && !proper) {
                    continue;
                }
                const bool answered = proper && team && callersOf.at(name).count(selector) != 0;
                plan.push_back({name, service, selector, answered});
            }
        }
    }

    // A dozen calls at a time; the unanswered ones, which wait for their time-out, go first.
    std::stable_partition(plan.begin(), plan.end(), [](const Call& call) { return !call.answered; });
    std::vector<std::optional<std::string>> replies(plan.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 12; ++worker) {
        workers.emplace_back([&] {
            for (auto i = next++; i < plan.size(); i = next++) {
                const auto& call = plan[i];
                // A reply comes at once; only the time-outs need waiting for.
                replies[i] =
                    clients.at(call.client)
                        .reply(call.service, call.selector, calls.at(call.selector),
                               call.answered ? BridgeClient::patience : 3);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }

    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& call = plan[i];
        SCOPED_TRACE(call.client + " calling " + call.selector + " on the " +
                     (call.service == ledger ? "ledger" : "rules") + " service");
        EXPECT_EQ(replies[i].has_value(), call.answered);
        if (replies[i]) {
            EXPECT_NE(*replies[i], "nil");
            EXPECT_NE(*replies[i], "NO");
        }
    }
    // The log says why a peer was refused, once for each process and service, and nothing else of the
    // calls: the team's proper calls leave no line.
    bridge.stop();
    std::istringstream log{bridge.log()};
    std::set<std::string> refusals;
    for (std::string line; std::getline(log, line);) {
        const auto refused = line.find("Refused process ");
        if (refused == std::string::npos) {
            for (const auto& word : {"error", "peer", "refus", "reject"}) {
                EXPECT_EQ(line.find(word), std::string::npos) << line;
            }
            continue;
        }
        const auto service = line.find(" on ", refused);
        EXPECT_TRUE(service != std::string::npos && line.find(": ", service) != std::string::npos)
            << "no reason given: " << line;
        EXPECT_EQ(line.find("/clients/app,"), std::string::npos) << line;
        EXPECT_TRUE(refusals.insert(line.substr(refused)).second) << "logged twice: " << line;
    }
}

// The rule poll across the helper's socket: answered YES while the revision it names is served, with the
// whole document once the rules change, and by a restarted helper, which serves the same rules in a revision
// of its own.
TEST_F(HelperService, ARulePollGetsNoDocumentUntilTheRulesOrTheHelperChange) {
    bridge.start();
    const auto app = bridge.client("app", applicationIdentity());
    const auto extension = bridge.client("extension", extensionIdentity());
    const auto poll = [&](const std::string& held) {
        return extension.reply(ledger, selectors::readBlockedRulesUnlessRevision, {held});
    };
    const auto servedRevision = [](const std::optional<std::string>& text) {
        const auto served = text ? json::decode<TrafficAccessRules>(*text) : std::nullopt;
        return served ? served->servedRevision.value_or("") : std::string();
    };

    ASSERT_EQ(app.reply(rules, selectors::publishBlockedRules, {publicationText({"com.a"})}), "YES");
    const auto first = poll(Uuid::random().text());
    const auto held = servedRevision(first);
    ASSERT_FALSE(held.empty()) << first.value_or("no reply");
    EXPECT_EQ(poll(held), "YES");
    EXPECT_EQ(extension.reply(ledger, selectors::readBlockedRules), first)
        << "the older poll gets the document";

    bridge.stop();
    bridge.start();
    const auto restarted = poll(held);
    ASSERT_TRUE(restarted);
    const auto served = json::decode<TrafficAccessRules>(*restarted);
    ASSERT_TRUE(served) << *restarted;
    EXPECT_EQ(served->blockedIdentifiers, std::vector<std::string>{"com.a"});
    EXPECT_NE(served->servedRevision.value_or(held), held);
    EXPECT_EQ(poll(*served->servedRevision), "YES");

    ASSERT_EQ(app.reply(rules, selectors::publishBlockedRules, {publicationText({"com.b"})}), "YES");
    const auto changed = poll(*served->servedRevision);
    ASSERT_TRUE(changed);
    EXPECT_EQ(json::decode<TrafficAccessRules>(*changed)->blockedIdentifiers,
              std::vector<std::string>{"com.b"});
}

TEST_F(HelperService, SavesTheAppsFilterConfigurationAsItsOwnFileAndRefusesAnythingElse) {
    bridge.start();
    const auto app = bridge.client("app", applicationIdentity());
    const auto file = paths::filterConfigurationFile();
    const auto saved = [&] { return netfilter::readFilterConfiguration().configuration; };

    ASSERT_EQ(app.reply(rules, selectors::saveFilterConfiguration, {filterConfigurationText(true)}), "YES");
    ASSERT_TRUE(saved());
    EXPECT_TRUE(saved()->enablesProvider(std::string(identifiers::extension)));
    // Whatever mode a file there had, the helper's is its own: the group reads it, only the helper writes it.
    fs::permissions(file, fs::perms::all);
    ASSERT_EQ(app.reply(rules, selectors::saveFilterConfiguration, {filterConfigurationText(true)}), "YES");
    EXPECT_TRUE(saved()->enabled);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    const struct {
        const char* what;
        std::string document;
    } refused[] = {
        // Turning the filter off is the emergency exit's, which needs an administrator: not the app's.
        {"the filter turned off", filterConfigurationText(false)},
        {"another provider's filter",
         R"({"filterDataProviderBundleIdentifier":"com.example.filter","filterSockets":true,)"
         R"("filterPackets":false,"vendorConfiguration":{},"localizedDescription":"x","grade":"firewall","enabled":true})"},
        {"not JSON", "enabled"},
        {"not a configuration", R"({"enabled":true})"},
        {"a vendor configuration that is no object",
         R"({"filterDataProviderBundleIdentifier":"com.tovesmark.halvern.Proxy","filterSockets":true,)"
         R"("filterPackets":false,"vendorConfiguration":[],"localizedDescription":"x","grade":"firewall","enabled":true})"},
        {"far larger than a configuration", filterConfigurationText(true) + std::string(70'000, ' ')},
    };
    for (const auto& test : refused) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(app.reply(rules, selectors::saveFilterConfiguration, {test.document}), "NO");
        EXPECT_TRUE(saved()->enablesProvider(std::string(identifiers::extension)));
    }
}

TEST_F(HelperService, BothServicesShareOneDaemon) {
    bridge.start();
    const auto app = bridge.client("app", applicationIdentity());
    const auto extension = bridge.client("extension", extensionIdentity());

    ASSERT_EQ(
        app.reply(rules, selectors::publishBlockedRules, {publicationText({"com.b", "com.a", "com.b"})}),
        "YES");
    const auto rulesText = extension.reply(ledger, selectors::readBlockedRules);
    ASSERT_TRUE(rulesText);
    const auto served = json::decode<TrafficAccessRules>(*rulesText);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->blockedIdentifiers, (std::vector<std::string>{"com.a", "com.b"}));

    ASSERT_EQ(extension.reply(ledger, selectors::recordLedgerEvents,
                              {batchText(now(), "com.a", 4'000, "Example.com")}),
              "YES");
    auto details = [&] {
        const auto text = app.reply(ledger, selectors::trafficDetails, {queryText({"com.a"}), "0", "4e9"});
        return text ? json::decode<TrafficDetailsReply>(*text) : std::nullopt;
    };
    const auto before = details();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->records.size(), 1u);
    EXPECT_EQ(before->records[0].connection.hostname, "example.com");

    ASSERT_EQ(app.reply(rules, selectors::clearDomainHistory), "YES");
    const auto after = details();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->records.size(), 1u);
    EXPECT_EQ(after->records[0].connection.hostname, std::nullopt);
    EXPECT_EQ(after->records[0].inbound, 4'000);
}

TEST_F(HelperService, KeepsItsHistoryAcrossAnAbruptEnd) {
    bridge.start();
    const auto app = bridge.client("app", applicationIdentity());
    const auto extension = bridge.client("extension", extensionIdentity());
    const double start = now();
    const auto recordBatch = [&](int i) {
        ASSERT_EQ(extension.reply(ledger, selectors::recordLedgerEvents,
                                  {batchText(start - 120 * i, "com.example." + std::to_string(i), 1'000 + i,
                                             "a.example.com")}),
                  "YES");
    };
    for (int i = 0; i < 3; ++i) {
        recordBatch(i);
    }
    auto usage = [&] {
        const auto text = app.reply(ledger, selectors::usage, {"0", "1e10"});
        return text ? json::decode<TrafficBridgeUsageReply>(*text) : std::nullopt;
    };
    auto records = [&] {
        const auto text =
            app.reply(ledger, selectors::trafficDetails,
                      {queryText({"com.example.0", "com.example.1", "com.example.2"}), "0", "4e9"});
        auto reply = text ? json::decode<TrafficDetailsReply>(*text) : std::nullopt;
        auto list = reply ? reply->records : std::vector<TrafficDetailRecord>{};
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a.bundleIdentifier < b.bundleIdentifier; });
        return list;
    };
    // The write is due two seconds after the first batch, and writes the files whole; what comes after it
    // goes to their journals. The helper is killed once the last batch is on disk.
    const auto ledgerFile = bridge.container() / "traffic-ledger-v1.json";
    const auto detailsFile = bridge.container() / "traffic-details-v1.json";
    readFileOnceItHolds(detailsFile, "com.example.2");
    recordBatch(0);
    recordBatch(3);
    readHistoryOnceItHolds(ledgerFile, "com.example.3");
    readHistoryOnceItHolds(detailsFile, "com.example.3");
    const auto usageBefore = usage();
    const auto recordsBefore = records();
    ASSERT_TRUE(usageBefore);
    ASSERT_EQ(usageBefore->totalsByIdentifier.size(), 4u);
    EXPECT_EQ(usageBefore->totalsByIdentifier.at("com.example.0").inbound, 2'000);
    ASSERT_EQ(recordsBefore.size(), 3u) << "the query names three of the four";
    bridge.stop(SIGKILL);
    ASSERT_TRUE(fs::exists(ledgerFile));
    ASSERT_TRUE(fs::exists(detailsFile));

    bridge.start();
    const auto usageAfter = usage();
    ASSERT_TRUE(usageAfter);
    EXPECT_EQ(json::encode(usageAfter->totalsByIdentifier), json::encode(usageBefore->totalsByIdentifier));
    EXPECT_EQ(records(), recordsBefore);
}

TEST_F(HelperService, WritesWhatItHoldsWhenTheSystemStopsIt) {
    bridge.start();
    const auto app = bridge.client("app", applicationIdentity());
    const auto extension = bridge.client("extension", extensionIdentity());
    ASSERT_EQ(extension.reply(ledger, selectors::recordLedgerEvents,
                              {batchText(now(), "com.example.stopped", 4'000, "a.example.com")}),
              "YES");
    // Stopped before its delayed write is due.
    EXPECT_EQ(bridge.helper().stop(SIGTERM), 0);

    bridge.start();
    const auto text = app.reply(ledger, selectors::usage, {"0", "1e10"});
    ASSERT_TRUE(text);
    const auto usage = json::decode<TrafficBridgeUsageReply>(*text);
    ASSERT_TRUE(usage);
    ASSERT_EQ(usage->totalsByIdentifier.count("com.example.stopped"), 1u) << *text;
    EXPECT_EQ(usage->totalsByIdentifier.at("com.example.stopped").inbound, 4'000);
}

TEST_F(HelperService, StartsAfreshFromFilesItCannotRead) {
    const auto container = bridge.container();
    auto write = [](const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    };
    const std::string truncatedLedger =
        R"({"schemaVersion":2,"entries":[{"minuteStart":60,"totals":{"inbound":1)";
    write(container / "traffic-ledger-v1.json", truncatedLedger);
    write(container / "traffic-details-v1.json", "\x01garbage");
    write(container / "traffic-access-rules-v1.json", R"({"revision":"not a uuid"})");
    bridge.start();

    const auto app = bridge.client("app", applicationIdentity());
    const auto extension = bridge.client("extension", extensionIdentity());
    const auto usage = app.reply(ledger, selectors::usage, {"0", "1e10"});
    EXPECT_EQ(usage, R"({"totalsByIdentifier":{},"sources":[]})");
    const auto rulesText = extension.reply(ledger, selectors::readBlockedRules);
    ASSERT_TRUE(rulesText);
    EXPECT_TRUE(json::decode<TrafficAccessRules>(*rulesText)->blockedIdentifiers.empty());

    // The unreadable files are kept aside, and the helper says so.
    std::ifstream aside(container / "traffic-ledger-v1.json.unreadable");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), truncatedLedger);
    EXPECT_TRUE(fs::exists(container / "traffic-details-v1.json.unreadable"));
    const auto log = bridge.log();
    EXPECT_NE(log.find("traffic-ledger-v1.json"), std::string::npos) << log;
    EXPECT_NE(log.find("traffic-details-v1.json"), std::string::npos) << log;
    EXPECT_NE(log.find("traffic-access-rules-v1.json"), std::string::npos) << log;

    // It records and writes as usual.
    ASSERT_EQ(extension.reply(ledger, selectors::recordLedgerEvents,
                              {batchText(now(), "com.example", 10, std::nullopt)}),
              "YES");
    const auto written = readHistoryOnceItHolds(container / "traffic-ledger-v1.json", "com.example");
    EXPECT_NE(written.find("com.example"), std::string::npos);
}

TEST_F(HelperService, StopsWithoutItsContainer) {
    fs::remove_all(bridge.container());
    BackgroundProgram helper(builtProgram("helper/HalvernTrafficBridge"), {}, root.path() / "helper.log");
    const auto status = helper.waitForExit(30);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(helper.log().find("Halvern traffic helper has no authorised app-group container"),
              std::string::npos);
    // No socket is left behind for clients to find.
    EXPECT_FALSE(fs::exists(paths::serviceSocket(std::string(trafficbridge::ledgerServiceName))));
    EXPECT_FALSE(fs::exists(paths::serviceSocket(trafficbridge::rulesServiceName())));
}

} // namespace
} // namespace halvern::testing
