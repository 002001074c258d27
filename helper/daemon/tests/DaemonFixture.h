/*
 * A gtest base for one `TrafficLedgerDaemon` in a temporary container, on a manual clock, with
 * `TZ` set to UTC. Each helper turns an asynchronous daemon call into a blocking one through
 * `await`, encoding requests as JSON and decoding JSON replies into records. `start` must come
 * before any helper that uses `daemon`, since they dereference it unchecked. `advance` moves the
 * clock and then calls `snapshot`, so delayed writes run before the test goes on.
 */
#pragma once

#include "helper/daemon/PublishedTrafficRules.h"
#include "shared/bridge/TrafficBridgeUsageReply.h"
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/dispatch/Clock.h"
#include "shared/records/TrafficDetailsReply.h"
#include "tests/support/TemporaryRoot.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvern::testing {

// 2025-03-10 12:00:00 UTC.
inline constexpr double marchTenth = 1'741'608'000.0;

// One daemon in a temporary container, on a manual clock, in UTC.
class DaemonFixture : public ::testing::Test {
public:
    // Gives nothing only when the file cannot be opened.
    static std::optional<std::string> readFile(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

protected:
    // Members are built before the body runs, so `timeZone` has already set `TZ` and `tzset` picks
    // up UTC.
    explicit DaemonFixture(double wallStart = marchTenth) : clock(1000.0, wallStart) {
        ::tzset();
        std::filesystem::create_directories(container());
    }

    std::filesystem::path container() const { return root.path() / "container"; }
    std::filesystem::path ledgerFile() const { return container() / "traffic-ledger-v1.json"; }
    std::filesystem::path detailsFile() const { return container() / "traffic-details-v1.json"; }
    std::filesystem::path rulesFile() const { return container() / "traffic-access-rules-v1.json"; }

    // The daemon is waited on only when creation succeeded; the reference lets a test check for a
    // null daemon.
    std::shared_ptr<TrafficLedgerDaemon>& start(std::shared_ptr<TrafficLedgerStore> store = nullptr) {
        daemon = TrafficLedgerDaemon::create(ledgerFile(), std::move(store));
        if (daemon) {
            daemon->waitUntilLoaded();
        }
        return daemon;
    }

    // Waits for the reply of one call.
    template <typename Result, typename Call>
    static Result await(Call&& call) {
        // The call must reply exactly once: without a reply, `future.get` blocks forever, and a
        // second `set_value` throws `std::future_error`.
        std::promise<Result> promise;
        auto future = promise.get_future();
        call([&promise](Result value) { promise.set_value(std::move(value)); });
        return future.get();
    }

    bool record(const std::vector<TrafficAccountingEvent>& events) {
        // `.value()` throws when encoding fails, which fails the test.
        return recordText(json::encode(events).value());
    }
    bool recordText(const std::string& batch) {
        return await<bool>([&](auto reply) { daemon->recordLedgerEvents(batch, reply); });
    }

    std::optional<TrafficBridgeUsageReply> usage(double since, double until) {
        const auto text =
            await<std::optional<std::string>>([&](auto reply) { daemon->usageSince(since, until, reply); });
        // A missing reply and text that does not decode both give nothing.
        return text ? json::decode<TrafficBridgeUsageReply>(*text) : std::nullopt;
    }
    std::optional<TrafficBridgeUsageReply> networkUsage(const std::string& network, double since,
                                                        double until) {
        const auto text = await<std::optional<std::string>>(
            [&](auto reply) { daemon->networkUsage(network, since, until, reply); });
        return text ? json::decode<TrafficBridgeUsageReply>(*text) : std::nullopt;
    }
    std::optional<TrafficBridgeUsageReply> liveUsage(double since, double until) {
        const auto text = await<std::optional<std::string>>(
            [&](auto reply) { daemon->liveUsageSince(since, until, reply); });
        return text ? json::decode<TrafficBridgeUsageReply>(*text) : std::nullopt;
    }
    std::optional<TrafficDetailsReply> detailsText(const std::string& query, double since, double until) {
        const auto text = await<std::optional<std::string>>(
            [&](auto reply) { daemon->trafficDetails(query, since, until, reply); });
        return text ? json::decode<TrafficDetailsReply>(*text) : std::nullopt;
    }
    std::optional<TrafficDetailsReply> details(const std::vector<std::string>& identifiers, double since,
                                               double until, bool excludesInitialMinute = false) {
        return detailsText(json::encode(TrafficDetailQuery{identifiers, excludesInitialMinute}).value(),
                           since, until);
    }
    bool publish(const std::string& payload) {
        return await<bool>([&](auto reply) { daemon->publishBlockedRules(payload, reply); });
    }
    bool publish(const std::vector<std::string>& identifiers, const TrafficHistoryPolicy& policy) {
        return publish(json::encode(TrafficRulePublication{identifiers, policy}).value());
    }
    std::optional<TrafficAccessRules> readRules() {
        const auto text =
            await<std::optional<std::string>>([&](auto reply) { daemon->readBlockedRules(reply); });
        return text ? json::decode<TrafficAccessRules>(*text) : std::nullopt;
    }
    // The rule poll that names a served revision: unchanged, or the document as it decodes.
    struct RulesPoll {
        bool unchanged = false;
        std::optional<TrafficAccessRules> document;
    };
    RulesPoll readRulesUnless(const std::string& heldRevision) {
        const auto answer = await<TrafficLedgerDaemon::RulesAnswer>(
            [&](auto reply) { daemon->readBlockedRulesUnlessRevision(heldRevision, reply); });
        // The document is decoded only when the answer carries one, so `unchanged` and an empty
        // `document` are reported apart.
        return RulesPoll{answer.unchanged,
                         answer.document ? json::decode<TrafficAccessRules>(*answer.document) : std::nullopt};
    }
    bool reset() {
        return await<bool>([&](auto reply) { daemon->resetLedger(reply); });
    }
    bool clearNames() {
        return await<bool>([&](auto reply) { daemon->clearDomainHistory(reply); });
    }

    // Lets the delayed write fall due and waits until it has run.
    void advance(double seconds) {
        clock.advance(seconds);
        daemon->snapshot();
    }

    static void writeFile(const std::filesystem::path& file, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is on disk when
        // this returns.
        std::ofstream(file, std::ios::binary) << text;
    }

    static TrafficAccountingEvent event(double timestamp, std::string identifier, std::int64_t inbound,
                                        std::int64_t outbound) {
        // The last three members are value-initialized.
        return TrafficAccountingEvent{timestamp, std::move(identifier), inbound, outbound, {}, {}, {}};
    }
    static TrafficConnectionContext connection(std::optional<std::string> hostname,
                                               TrafficNetworkScope scope = TrafficNetworkScope::internet,
                                               std::optional<std::string> networkID = std::nullopt) {
        TrafficConnectionContext context;
        context.hostname = std::move(hostname);
        context.scope = scope;
        // A fixed process ID; tests that need distinct connections overwrite it.
        context.processID = 4242;
        context.networkID = std::move(networkID);
        return context;
    }
    static TrafficSourceEvidence evidence(std::string tokenKind,
                                          std::optional<std::string> signing = std::nullopt) {
        TrafficSourceEvidence source;
        source.tokenKind = std::move(tokenKind);
        source.signingIdentifier = std::move(signing);
        return source;
    }

    // Declared first, so `TZ` is set before the constructor body calls `tzset`.
    ScopedEnvironment timeZone{"TZ", "UTC"};
    TemporaryRoot root;
    dispatch::TestClock clock;
    // Declared last, so it is destroyed first, before the clock and the temporary root it uses.
    std::shared_ptr<TrafficLedgerDaemon> daemon;
};

} // namespace halvern::testing
