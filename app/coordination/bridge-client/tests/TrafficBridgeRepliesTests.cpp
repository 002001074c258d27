/*
 * Tests the pure reply functions of the bridge client: summing quota totals with saturation,
 * decoding usage and details replies (negative counts clamped to 0, totals required), and
 * composing the text of source lines for a row, including the subtraction of a session's
 * first-minute bytes.
 */
#include "app/coordination/bridge-client/TrafficBridgeReplies.h"

#include <gtest/gtest.h>

#include <limits>

namespace halvern {
namespace {

constexpr auto largest = std::numeric_limits<std::int64_t>::max();

// Evidence is attached only when a signing identifier or an unresolved reason is given; otherwise
// source stays std::nullopt.
TrafficSourceUsage row(std::string identifier, std::int64_t inbound, std::int64_t outbound,
                       std::optional<std::string> signingIdentifier, std::optional<std::string> unresolved = std::nullopt) {
    TrafficSourceUsage usage{std::move(identifier), inbound, outbound, std::nullopt};
    if (signingIdentifier || unresolved) {
        TrafficSourceEvidence evidence;
        evidence.tokenKind = "process";
        evidence.signingIdentifier = std::move(signingIdentifier);
        evidence.unresolvedReason = std::move(unresolved);
        usage.source = evidence;
    }
    return usage;
}

TEST(TrafficBridgeReplies, QuotaTotalsIgnoreNegativeCountsAndStopAtTheLargestCount) {
    struct Case {
        TrafficTotalsByIdentifier totals;
        std::int64_t total;
    };
    // For example, {5,7} plus {-3,2} gives 5 + 7 + 2 = 14 because the -3 is dropped. Any sum that
    // would pass INT64_MAX stops there, and two negatives give 0.
    const std::vector<Case> cases = {
        {{}, 0},
        {{{"a", {5, 7}}, {"b", {-3, 2}}}, 14},
        {{{"a", {largest, 1}}}, largest},
        {{{"a", {largest, 0}}, {"b", {largest, largest}}}, largest},
        {{{"a", {std::numeric_limits<std::int64_t>::min(), -1}}}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quotaTotal(c.totals), c.total);
    }
}

TEST(TrafficBridgeReplies, UsageRepliesMayLeaveOutTheirSourcesButNotTheirTotals) {
    EXPECT_TRUE(decodeUsageReply(R"({"totalsByIdentifier":{}})"));
    EXPECT_EQ(decodeUsageReply(R"({"totalsByIdentifier":{},"sources":[{"bundleIdentifier":"a","inbound":1,"outbound":2}]})")
                  ->sources.size(),
              1u);
    EXPECT_FALSE(decodeUsageReply(R"({"sources":[]})"));
    // A fractional count is rejected outright rather than rounded.
    EXPECT_FALSE(decodeUsageReply(R"({"totalsByIdentifier":{"a":{"inbound":1.5,"outbound":0}}})"));
    EXPECT_FALSE(decodeUsageReply("not json"));
}

// A helper's negative count (a broken or hostile ledger) never shows as less than nothing, nor makes a
// part larger than its whole: every count of a usage or details reply is read as at least 0.
TEST(TrafficBridgeReplies, NegativeCountsOfAReplyAreReadAsZero) {
    const auto usage = decodeUsageReply(
        R"({"totalsByIdentifier":{"a":{"inbound":-4500,"outbound":7}},)"
        R"("sources":[{"bundleIdentifier":"a","inbound":3,"outbound":-9}]})");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->totalsByIdentifier.at("a"), (TrafficByteTotals{0, 7}));
    EXPECT_EQ(usage->sources.at(0).inbound, 3);
    EXPECT_EQ(usage->sources.at(0).outbound, 0);

    // The reply is built in memory with negative counts, then encoded and decoded, so the clamping
    // seen here is done by decodeDetailsReply.
    TrafficDetailsReply details;
    details.totals["a"] = {-4500, 10};
    details.liveTotals["a"] = {5, -1};
    details.sources.push_back(row("a", -2, 4, "com.example.a"));
    TrafficDetailRecord record;
    record.minuteStart = 60;
    record.bundleIdentifier = "a";
    record.inbound = -4500;
    record.outbound = 1;
    details.records.push_back(record);
    const auto read = decodeDetailsReply(*json::encode(details));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->totals.at("a"), (TrafficDetailTotals{0, 10}));
    EXPECT_EQ(read->liveTotals.at("a"), (TrafficDetailTotals{5, 0}));
    EXPECT_EQ(read->sources.at(0).inbound, 0);
    EXPECT_EQ(read->records.at(0).inbound, 0);
    EXPECT_EQ(read->records.at(0).outbound, 1);
    // A details reply without its required fields does not decode.
    EXPECT_FALSE(decodeDetailsReply("{}"));
}

TEST(TrafficBridgeReplies, SourceLinesShowTheFiveLargestSourcesOfARowAndItsGroupMembers) {
    std::map<std::string, std::vector<TrafficSourceUsage>> sources;
    // Seven sources of 1 to 7 KB under one row; only the five largest are listed, largest first.
    for (int index = 1; index <= 7; ++index) {
        sources["com.example"].push_back(row("com.example", index * 1000, 0, "com.example.helper" + std::to_string(index)));
    }
    // A member of a service group is shown under the group.
    sources["com.apple.rapportd"].push_back(row("com.apple.rapportd", 2000, 0, "com.apple.rapportd"));
    sources["com.tovesmark.halvern.system-unattributed"].push_back(row("x", 1, 0, std::nullopt));
    sources["com.tovesmark.halvern.system.services"] = {
        row("com.tovesmark.halvern.system.services", 4000, 0, std::nullopt),
        row("com.tovesmark.halvern.system.services", largest, 5, "saturated", "resolution-timeout"),
        row("com.tovesmark.halvern.system.services", 3000, 0, "com.apple.x", "some-other-reason"),
    };
    struct Case {
        std::string identifier;
        std::string text;
    };
    // An identifier with no sources and no fixed text gives an empty string.
    const std::vector<Case> cases = {
        {"com.example", "com.example.helper7: 7 KB\ncom.example.helper6: 6 KB\ncom.example.helper5: 5 KB\n"
                        "com.example.helper4: 4 KB\ncom.example.helper3: 3 KB"},
        {"com.tovesmark.halvern.system.network-shares-continuity", "com.apple.rapportd: 2 KB"},
        {"com.tovesmark.halvern.system.unidentified", "The source of these connections could not be identified."},
        {"com.tovesmark.halvern.system-unattributed",
         "Legacy mixed counter. Sources for older bytes were not saved; an exact breakdown is unavailable."},
        {"com.tovesmark.halvern.system.services",
         "Some previously recorded traffic has no source information.\n"
         "Process identification timed out: 9223.372 PB\nSource not recorded: 4 KB\ncom.apple.x: 3 KB"},
        {"com.unknown", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sourceSummary(c.identifier, sources), c.text) << c.identifier;
    }

    // A session's row leaves out its first minute's bytes from before it began; so do its source lines,
    // taken off the largest first, so that none says more than the row (a row of 26 MB once had a line
    // of 27.6 MB).
    const TrafficTotalsByIdentifier firstMinute{{"com.example", {13'500, 0}}, {"com.apple.rapportd", {5'000, 0}}};
    EXPECT_EQ(sourceSummary("com.example", sources, firstMinute),
              "com.example.helper5: 4.5 KB\ncom.example.helper4: 4 KB\ncom.example.helper3: 3 KB\n"
              "com.example.helper2: 2 KB\ncom.example.helper1: 1 KB");
    EXPECT_EQ(sourceSummary("com.tovesmark.halvern.system.network-shares-continuity", sources, firstMinute), "");
}

} // namespace
} // namespace halvern
