/*
 * Runs a daemon through the DaemonFixture helpers (record, usage, networkUsage, liveUsage,
 * details, detailsText) and checks what its query replies hold. The checks cover whole-minute
 * windows, the windows and queries it refuses, filtering by network, live totals measured to the
 * second, detail records and their pruning, replies too large for one message, and query logging.
 * The Queries fixture starts the daemon on an empty ledger. UsageWindows writes a generated ledger
 * file before starting, then compares every reply against totals summed row by row from the
 * daemon's own snapshot. Tests advance the fixture's clock to move past live windows, prune
 * intervals and retention.
 */
#include "helper/daemon/tests/DaemonFixture.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/Message.h"
#include "tests/support/CapturedLog.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace halvern::testing {
namespace {

class Queries : public DaemonFixture {
protected:
    // Starting in the constructor gives every Queries test a daemon with an empty ledger. Tests
    // that need a preloaded ledger derive from DaemonFixture directly and call start themselves
    // after writing the file.
    Queries() { start(); }

    // Yields zero both for a missing reply and for an identifier with no row, so a refused query
    // and an empty one look alike here. Tests that must tell them apart assert on the reply first.
    static std::int64_t inboundOf(const std::optional<TrafficBridgeUsageReply>& reply,
                                  const std::string& id) {
        if (!reply || reply->totalsByIdentifier.count(id) == 0) {
            return 0;
        }
        return reply->totalsByIdentifier.at(id).inbound;
    }
};

// Events at seconds 30, 90 and 150 fall in the minutes starting at 0, 60 and 120. Each window end
// is taken down to the start of its minute, and that minute counts whole.
TEST_F(Queries, UsageCountsWholeMinutesAtBothEndsOfTheWindow) {
    // One byte in each of the minutes 0, 60 and 120 (inbound 1, 10 and 100).
    ASSERT_TRUE(record({event(30, "a", 1, 0), event(90, "a", 10, 0), event(150, "a", 100, 0)}));
    struct Case {
        double since, until;
        std::int64_t inbound;
    };
    // Tracing the cases: 90…90 stays inside minute 60, giving 10. 59.9…60 spans minutes 0 and 60,
    // giving 1+10=11. 0…179.9 reaches minute 120, giving 111. For 60…119, 119 still lies in minute
    // 60, giving 10.
    for (const auto& c : std::vector<Case>{{90, 90, 10}, {59.9, 60, 11}, {0, 179.9, 111}, {60, 119, 10}}) {
        EXPECT_EQ(inboundOf(usage(c.since, c.until), "a"), c.inbound) << c.since << "…" << c.until;
    }
}

// Refused windows are those with a negative start, a NaN at either end, an infinite end, a start
// after the end, or an end at limit. Each must be refused by both the plain and the per-network
// query.
TEST_F(Queries, UsageRefusesWindowsItCannotAnswer) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const double limit = 4'611'686'018'427'387'904.0;
    for (const auto& [since, until] : std::vector<std::pair<double, double>>{
             {-1, 10}, {nan, 10}, {0, nan}, {0, infinity}, {20, 10}, {0, limit}}) {
        EXPECT_FALSE(usage(since, until)) << since << "…" << until;
        EXPECT_FALSE(networkUsage("0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10", since, until));
    }
    // The largest double below limit is still answered, so limit itself is the first end that is
    // refused.
    EXPECT_TRUE(usage(0, std::nextafter(limit, 0.0)));
    // A well-formed window is still refused when the network argument is not formatted like the
    // identifier used above.
    EXPECT_FALSE(networkUsage("home", 0, 10));
}

// With nothing recorded and no registry stored, the reply exists but is empty. Once a registry is
// stored in the application group's defaults, the reply carries that same registry back alongside
// the recorded totals.
TEST_F(Queries, UsageReplyHoldsTotalsSourcesAndTheStoredOwners) {
    auto empty = usage(0, 1e10);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->totalsByIdentifier.empty());
    EXPECT_TRUE(empty->sources.empty());
    EXPECT_FALSE(empty->ownerRegistry);

    ObservedOwnerRegistry registry;
    registry.observations["com.example.helper"].owner =
        ApplicationOwner{"com.example", "/Applications/Example.app"};
    // The registry is stored as its JSON encoding, under ObservedOwnerRegistry::defaultsKey.
    const auto stored = json::encode(registry).value();
    ASSERT_TRUE(defaults::Defaults::suite(paths::applicationGroupIdentifier)
                    ->set(defaults::Data(stored.begin(), stored.end()), ObservedOwnerRegistry::defaultsKey));

    // One identifier, two sources; one source on two networks.
    auto at = [](double t, std::string token, std::optional<std::string> network) {
        // Each event adds 5 inbound and 1 outbound bytes for "a", so the three together give
        // totals of {15, 3}.
        TrafficAccountingEvent e = event(t, "a", 5, 1);
        e.source = evidence(std::move(token));
        e.connection = connection(std::nullopt, TrafficNetworkScope::internet, std::move(network));
        return e;
    };
    ASSERT_TRUE(
        record({at(marchTenth, "process", "0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10"),
                at(marchTenth, "process", std::nullopt), at(marchTenth, "application", std::nullopt)}));
    // since and until are the same instant, so the window is exactly the one minute holding all
    // three events.
    const auto reply = usage(marchTenth, marchTenth);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->totalsByIdentifier.at("a"), (TrafficByteTotals{15, 3}));
    // The two "process" events differ only in network, yet they share one source row with 10
    // inbound. The "application" event forms the second row with 5.
    ASSERT_EQ(reply->sources.size(), 2u);
    for (const auto& row : reply->sources) {
        EXPECT_EQ(row.inbound, row.source->tokenKind == "process" ? 10 : 5);
    }
    EXPECT_EQ(reply->ownerRegistry, registry);
}

// Only events whose connection names the queried network and whose scope is not local are counted.
// A scope of unknown still counts. Another network, no network, or no connection at all leaves the
// event out.
TEST_F(Queries, NetworkUsageCountsOnlyThatNetworkOutsideTheLocalScope) {
    const std::string network = "0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10";
    // Without a scope the event keeps whatever connection event() gives it; the "bare" case uses
    // this.
    auto on = [&](std::string id, std::optional<TrafficNetworkScope> scope, std::optional<std::string> net) {
        TrafficAccountingEvent e = event(marchTenth, std::move(id), 1, 0);
        if (scope) {
            e.connection = connection(std::nullopt, *scope, std::move(net));
        }
        return e;
    };
    ASSERT_TRUE(
        record({on("internet", TrafficNetworkScope::internet, network),
                on("unknown", TrafficNetworkScope::unknown, network),
                on("local", TrafficNetworkScope::local, network),
                on("other", TrafficNetworkScope::internet, "11111111-2222-3333-4444-555555555555"),
                on("none", TrafficNetworkScope::internet, std::nullopt), on("bare", std::nullopt, {})}));
    // The network is passed in lower case while the events carry it in upper case, and the events
    // still match.
    const auto reply = networkUsage("0e4c1a52-3a0b-4c55-9f3e-2d8c1b7a6f10", marchTenth, marchTenth);
    ASSERT_TRUE(reply);
    std::set<std::string> counted;
    for (const auto& [id, totals] : reply->totalsByIdentifier) {
        counted.insert(id);
    }
    EXPECT_EQ(counted, (std::set<std::string>{"internet", "unknown"}));
}

// Live usage is measured to the second rather than by minute, with both window ends included.
// Events lie 30 and 10 seconds before marchTenth, and at marchTenth itself.
TEST_F(Queries, LiveUsageCountsTheLastMinuteToTheSecond) {
    ASSERT_TRUE(record({event(marchTenth - 30, "a", 1, 0), event(marchTenth - 10, "a", 10, 0),
                        event(marchTenth, "b", 100, 0)}));
    // A start 10 seconds back leaves out the event 30 seconds back, so only 10 is counted.
    EXPECT_EQ(inboundOf(liveUsage(marchTenth - 10, marchTenth), "a"), 10);
    // Both ends are inclusive, so -30…-10 catches both of a's events: 1+10=11.
    EXPECT_EQ(inboundOf(liveUsage(marchTenth - 30, marchTenth - 10), "a"), 11);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Unlike usage, a NaN live window is not refused; it is answered with an empty reply.
    const auto none = liveUsage(nan, nan);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->totalsByIdentifier.empty());
    EXPECT_TRUE(none->sources.empty());

    // 61 seconds later the first event is gone, even for a window that covers it.
    clock.advance(31);
    // After the advance the oldest event is 61 seconds old. It is gone from the live events
    // themselves, not merely filtered out of this window.
    EXPECT_EQ(inboundOf(liveUsage(0, 1e10), "a"), 10);
    EXPECT_EQ(daemon->snapshot().liveEvents.size(), 2u);
}

// Four events, one minute apart, sit 130, 190, 250 and 310 seconds after base; each one's inbound
// count equals its offset. The until of base+300 falls in the minute that still holds 310, so the
// totals are always 130+190+250+310=880.
TEST_F(Queries, DetailsLeaveOutThePartialFirstMinuteOnlyFromSourcesAndRecords) {
    // Minutes 120 to 300 after a whole minute, one connection each.
    const double base = marchTenth;
    std::vector<TrafficAccountingEvent> events;
    for (const double t : {130.0, 190.0, 250.0, 310.0}) {
        TrafficAccountingEvent e = event(base + t, "a", static_cast<std::int64_t>(t), 0);
        e.connection = connection("example.com");
        events.push_back(e);
    }
    ASSERT_TRUE(record(events));
    struct Case {
        double since;
        bool excludes;
        std::int64_t totals, sources;
        std::size_t records;
    };
    // With the exclusion on and a start of 125, which is inside minute 120, that minute's 130
    // leaves the sources (750) and records (3) but stays in the totals. A start of 120 is a whole
    // minute, and turning the exclusion off removes nothing; either way the figures stay 880 and
    // 4.
    for (const auto& c :
         std::vector<Case>{{125, true, 880, 750, 3}, {120, true, 880, 880, 4}, {125, false, 880, 880, 4}}) {
        SCOPED_TRACE(c.since);
        // The duplicate "a" still yields a single source row, and the unknown identifier gets no
        // totals entry at all.
        const auto reply = details({"a", "a", "missing"}, base + c.since, base + 300, c.excludes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->totals.at("a").inbound, c.totals);
        ASSERT_EQ(reply->sources.size(), 1u);
        EXPECT_EQ(reply->sources[0].inbound, c.sources);
        EXPECT_EQ(reply->records.size(), c.records);
        EXPECT_EQ(reply->totals.count("missing"), 0u);
        EXPECT_EQ(reply->policy, TrafficHistoryPolicy::defaultPolicy());
    }
    // An empty identifier list is answered, not refused, and the reply is stamped with marchTenth
    // as its sample time.
    const auto empty = details({}, 0, 1000);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->totals.empty() && empty->sources.empty() && empty->records.empty() &&
                empty->liveTotals.empty());
    EXPECT_DOUBLE_EQ(empty->sampledAt, marchTenth);
}

// A details window may end at 4'000'000'000 but not half a second later. Negative, reversed and
// NaN windows are refused as well.
TEST_F(Queries, DetailsRefuseWindowsAndQueriesItCannotAnswer) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string query = R"({"identifiers":["a"],"excludesInitialMinute":false})";
    EXPECT_TRUE(detailsText(query, 0, 4'000'000'000.0));
    for (const auto& [since, until] :
         std::vector<std::pair<double, double>>{{0, 4'000'000'000.5}, {-1, 10}, {20, 10}, {nan, 10}}) {
        EXPECT_FALSE(detailsText(query, since, until)) << since << "…" << until;
    }
    // A query without excludesInitialMinute is refused, and so is text that is not JSON.
    EXPECT_FALSE(detailsText(R"({"identifiers":["a"]})", 0, 10));
    EXPECT_FALSE(detailsText("not json", 0, 10));
    // 4'096 identifiers are answered and 4'097 are refused; duplicates count toward the limit.
    EXPECT_TRUE(details(std::vector<std::string>(4'096, "a"), 0, 10));
    EXPECT_FALSE(details(std::vector<std::string>(4'097, "a"), 0, 10));
    // The size is checked before the document is read.
    EXPECT_FALSE(detailsText(
        R"({"identifiers":[],"excludesInitialMinute":false})" + std::string(9 << 20, ' '), 0, 10));
}

// Live totals cover now-10 through now, both ends included. Of the events at -10.5, -10, 0 and +1
// seconds, only 10+100=110 is counted.
TEST_F(Queries, DetailLiveTotalsCoverTheLastTenSeconds) {
    ASSERT_TRUE(record({event(marchTenth - 10.5, "a", 1, 0), event(marchTenth - 10, "a", 10, 0),
                        event(marchTenth, "a", 100, 0), event(marchTenth + 1, "a", 1000, 0)}));
    const auto reply = details({"a"}, 0, marchTenth);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->liveTotals.at("a").inbound, 110);
}

// The stale record is eight days old, older than the retention of the default policy.
TEST_F(Queries, DetailQueriesPruneStaleRecordsOnceAMinute) {
    // The first batch prunes; a record past its retention that arrives after it shows until the
    // next prune, which the first detail query a minute later runs.
    ASSERT_TRUE(record({event(marchTenth, "b", 1, 0)}));
    TrafficAccountingEvent stale = event(marchTenth - 8 * 86'400, "a", 1, 0);
    stale.connection = connection("example.com");
    ASSERT_TRUE(record({stale}));
    // The stale record arrives after the first batch's prune, so it is still listed.
    EXPECT_EQ(details({"a"}, 0, 4e9)->records.size(), 1u);
    clock.advance(59);
    // 59 seconds after the prune is too soon for another.
    EXPECT_EQ(details({"a"}, 0, 4e9)->records.size(), 1u);
    clock.advance(1);
    // A full minute has now passed, so this detail query prunes before answering and the stale
    // record is gone.
    EXPECT_TRUE(details({"a"}, 0, 4e9)->records.empty());
}

// The ledger file holds 45'000 identifiers, each padded to a long name with its own long
// executable path. Inbound for row i is i+1, and the minutes cycle over the last 1'000.
TEST_F(DaemonFixture, UsageOfMoreApplicationsThanAMessageHoldsIsStillAnswered) {
    // A year of a machine that saw tens of thousands of applications, each with its own source:
    // the whole reply would not fit a message.
    constexpr int applications = 45'000;
    const std::string padding(150, 'x');
    const std::string path = "/Applications/" + std::string(300, 'p') + ".app";
    std::string text = R"({"schemaVersion":2,"entries":[)";
    for (int i = 0; i < applications; ++i) {
        text += fmt::format(
            R"({}{{"minuteStart":{},"totals":{{"inbound":{},"outbound":0}},"bundleIdentifier":"com.example.{}.{}",)"
            R"("source":{{"tokenKind":"process","executablePath":"{}{}"}}}})",
            i == 0 ? "" : ",", static_cast<std::int64_t>(marchTenth) - 60 * (i % 1000), i + 1, padding, i,
            path, i);
    }
    writeFile(ledgerFile(), text + "]}");
    CapturedLog log;
    start();

    const auto reply = await<std::optional<std::string>>(
        [&](auto answer) { daemon->usageSince(0, marchTenth + 60, answer); });
    log.stop();
    const auto lines = log.lines();
    ASSERT_TRUE(reply);
    // Wrapping the text as data in a reply message and encoding it as a frame shows whether the
    // reply could actually be sent.
    const xpc::ReplyMessage message{1, xpc::Value::data(xpc::Data(reply->begin(), reply->end()))};
    EXPECT_TRUE(xpc::encodeFrame(message)) << "a reply of " << reply->size() << " bytes cannot be sent";
    const auto usage = json::decode<TrafficBridgeUsageReply>(*reply);
    ASSERT_TRUE(usage);
    // The applications of the most bytes, each whole, and none of fewer bytes than one kept.
    const auto kept = usage->totalsByIdentifier.size();
    // The bounds show the reply was cut, yet still kept more than ten thousand applications.
    EXPECT_GT(kept, 10'000u);
    EXPECT_LT(kept, static_cast<std::size_t>(applications));
    // Inbound grows with i, so the kept identifiers must be exactly the top `kept` indices. Each
    // must keep its full total, i+1.
    for (int i = applications - static_cast<int>(kept); i < applications; ++i) {
        const auto name = fmt::format("com.example.{}.{}", padding, i);
        ASSERT_EQ(usage->totalsByIdentifier.count(name), 1u) << i;
        EXPECT_EQ(usage->totalsByIdentifier.at(name).inbound, i + 1);
    }
    // The sources are cut to the same applications, one row for each.
    EXPECT_EQ(usage->sources.size(), kept);
    // The cut is logged exactly once, with both the number left out and the total count.
    const auto said = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(fmt::format("left {} of {} applications out of a usage reply", applications - kept,
                                     applications)) != std::string::npos;
    });
    EXPECT_EQ(said, 1);
}

// Four identical queries in a row produce exactly two "served usage query" log lines. The second
// of them contains "#2 with 0 applications".
TEST_F(Queries, UsageQueriesAreLoggedTwice) {
    CapturedLog log;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(usage(0, 10));
    }
    log.stop();
    const auto lines = log.lines();
    std::vector<std::string> usageLines;
    for (const auto& line : lines) {
        if (line.find("served usage query") != std::string::npos) {
            usageLines.push_back(line);
        }
    }
    ASSERT_EQ(usageLines.size(), 2u);
    EXPECT_NE(usageLines[1].find("#2 with 0 applications"), std::string::npos);
}

} // namespace
} // namespace halvern::testing

namespace halvern::testing {
namespace {

// 2025-01-20 00:00:00 UTC: the ledger reaches back to December, of which the last 31 days are kept.
constexpr double januaryTwentieth = 1'737'331'200.0;
// Seconds in a day; used for the ledger's day starts and for the windows below.
constexpr double day = 86'400.0;

// Usage over windows of every length, from a ledger loaded, recorded into, cut by the retention and
// reset, against the sum of its rows one by one.
class UsageWindows : public DaemonFixture {
protected:
    // The clock starts at noon on januaryTwentieth. The constructor does not start the daemon, so
    // the test can write the ledger file first.
    UsageWindows() : DaemonFixture(januaryTwentieth + day / 2) {}

    // The generated rows and recordAround use the same network, so per-network windows have rows
    // to match.
    static constexpr const char* network = "0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10";

    // A ledger file of December and January: a few keys in a few minutes of each day, with minutes
    // that are no whole minute, repeated keys, a negative and a zero count, and a row of 1970.
    static std::string ledgerText() {
        // The options are no source, an application source and a process source; the random picks
        // below give a mix of source rows.
        std::vector<std::optional<TrafficSourceEvidence>> sources{std::nullopt, evidence("application", "x"),
                                                                  evidence("process", "x")};
        // The options are no network, the test network on internet, the test network on local
        // (which per-network queries leave out), and another network with unknown scope.
        std::vector<std::pair<std::optional<std::string>, std::optional<TrafficNetworkScope>>> networks{
            {std::nullopt, std::nullopt},
            {network, TrafficNetworkScope::internet},
            {network, TrafficNetworkScope::local},
            {"C4A2E6F8-1B3D-4F5A-8C7E-9D0B2A4C6E8F", TrafficNetworkScope::unknown}};
        TrafficLedgerDocument document;
        // A fixed seed makes the ledger the same on every run. next takes one step of a 32-bit
        // linear congruential generator, wrapping as unsigned arithmetic does, and then reduces
        // the bits above the lowest eight modulo below.
        std::uint32_t seed = 7;
        const auto next = [&seed](std::uint32_t below) {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) % below;
        };
        document.entries.push_back(
            TrafficLedgerEntry{0, "a", {5, 5}, std::nullopt, std::nullopt, std::nullopt});
        // 46 days × 6 offsets × 3 rows gives 828 rows, plus the row at minute 0, for 829. The
        // offsets 43'170 and 86'399 are not multiples of 60; 86'340 is the last whole minute of a
        // day.
        for (int d = -45; d <= 0; ++d) {
            const auto dayStart = static_cast<std::int64_t>(januaryTwentieth + d * day);
            for (const std::int64_t offset : {0, 60, 21'600, 43'170, 86'340, 86'399}) {
                for (int k = 0; k < 3; ++k) {
                    const auto& [networkID, scope] = networks[next(4)];
                    // Inbound is next(1000)-10, so it ranges from -10 to 989 and includes negative
                    // and zero counts. Outbound ranges from 0 to 99. Keys are "a", "b" or "c".
                    document.entries.push_back(TrafficLedgerEntry{
                        dayStart + offset, std::string(1, static_cast<char>('a' + next(3))),
                        TrafficByteTotals{static_cast<std::int64_t>(next(1000)) - 10,
                                          static_cast<std::int64_t>(next(100))},
                        sources[next(3)], networkID, scope});
                }
            }
        }
        return json::encode(document).value();
    }

    // What the rows give, one by one, for the window and the network.
    TrafficBridgeUsageReply summed(double since, double until, const std::optional<std::string>& onNetwork) {
        const auto first = static_cast<std::int64_t>(since / 60) * 60;
        const auto last = static_cast<std::int64_t>(until / 60) * 60;
        TrafficBridgeUsageReply reply;
        std::vector<TrafficSourceUsage> rows;
        for (const auto& entry : daemon->snapshot().entries) {
            if (entry.minuteStart < first || entry.minuteStart > last ||
                (onNetwork &&
                 (entry.networkID != onNetwork || entry.networkScope == TrafficNetworkScope::local))) {
                continue;
            }
            auto& total = reply.totalsByIdentifier[entry.bundleIdentifier];
            total.inbound += entry.totals.inbound;
            total.outbound += entry.totals.outbound;
            rows.push_back(TrafficSourceUsage{entry.bundleIdentifier, entry.totals.inbound,
                                              entry.totals.outbound, entry.source});
        }
        reply.sources = TrafficSourceUsage::merged(rows);
        return reply;
    }

    // Encoding each row and sorting the texts makes the comparison ignore the order of rows.
    static std::vector<std::string> sorted(const std::vector<TrafficSourceUsage>& sources) {
        std::vector<std::string> texts;
        for (const auto& source : sources) {
            texts.push_back(json::encode(source).value());
        }
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    void expectSums(const std::string& stage) {
        struct Window {
            std::string name;
            double since, until;
        };
        // Windows relative to now move with each clock advance. The windows fixed to
        // januaryTwentieth check the same days at every stage.
        const double now = dispatch::wallNow();
        const std::vector<Window> windows{
            {"within a minute", now - 40, now - 30},
            {"the last hour", now - 3'600, now},
            {"across midnight", januaryTwentieth - 90, januaryTwentieth + 90},
            {"a whole day and the next one's first minute", januaryTwentieth - day, januaryTwentieth},
            {"three whole days", januaryTwentieth - 3 * day, januaryTwentieth - 1},
            {"days up to the last whole minute of one", januaryTwentieth - 3 * day, januaryTwentieth - 60},
            {"from within a day to within another", januaryTwentieth - 10 * day + 100,
             januaryTwentieth - 2 * day + 30'000},
            {"the day the retention cuts", januaryTwentieth - 31 * day, januaryTwentieth - 30 * day},
            {"the year", 1'735'689'600.0, now},
            {"everything and after", 0, now + 10 * day},
            {"after the last row", now + day, now + 2 * day},
        };
        for (const auto& window : windows) {
            for (const auto& onNetwork :
                 {std::optional<std::string>(), std::optional<std::string>(network)}) {
                SCOPED_TRACE(stage + ": " + window.name + (onNetwork ? " on the network" : ""));
                const auto reply = onNetwork ? networkUsage(*onNetwork, window.since, window.until)
                                             : usage(window.since, window.until);
                ASSERT_TRUE(reply);
                const auto expected = summed(window.since, window.until, onNetwork);
                EXPECT_EQ(reply->totalsByIdentifier, expected.totalsByIdentifier);
                EXPECT_EQ(sorted(reply->sources), sorted(expected.sources));
            }
        }
    }

    // recordAround records two events within the last minute, one of them on the test network; a
    // process-sourced event about two days back; and one 40 days old, past the 31 days noted
    // above.
    bool recordAround(double now) {
        auto onNetwork = event(now - 20, "b", 700, 7);
        onNetwork.connection = connection("example.com", TrafficNetworkScope::internet, network);
        auto older = event(now - 2 * day + 100, "c", 30, 3);
        older.source = evidence("process", "x");
        return record({event(now - 30, "a", 100, 1), onNetwork, older, event(now - 40 * day, "a", 9, 9)});
    }
};

TEST_F(UsageWindows, LongWindowsSumAsTheRowsDo) {
    writeFile(ledgerFile(), ledgerText());
    start();
    // More than 500 of the 829 generated rows must survive loading.
    ASSERT_GT(daemon->snapshot().entries.size(), 500u);
    expectSums("loaded");

    ASSERT_TRUE(recordAround(dispatch::wallNow()));
    expectSums("recorded");

    // The retention keeps the last 31 days in January: seven hours later it cuts further into a day.
    clock.advance(7 * 3'600);
    ASSERT_TRUE(recordAround(dispatch::wallNow()));
    expectSums("cut again");

    // Clearing server names must leave the usage sums unchanged from the rows.
    ASSERT_TRUE(clearNames());
    expectSums("server names cleared");

    // After the reset, both the daemon's replies and the snapshot sums are compared on what
    // remains, then again after new records.
    ASSERT_TRUE(reset());
    expectSums("reset");
    ASSERT_TRUE(recordAround(dispatch::wallNow()));
    expectSums("recorded after the reset");
}

} // namespace
} // namespace halvern::testing
