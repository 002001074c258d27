/*
 * Checks how source usage rows merge and encode. merged folds rows whose identifiers are equal,
 * including those the case names call canonically equal, and whose source evidence is equal, with
 * absent matching only absent. Sums stop at the int64 maximum. Output rows keep first-seen order
 * and the first row's identifier bytes. Every case also checks that merging keeps the inbound and
 * outbound totals.
 */
#include "shared/records/TrafficSourceUsage.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>

namespace halvern {
namespace {

// Fixes signing identifier and token kind, so executablePath is the only field a case can vary.
TrafficSourceEvidence evidence(std::optional<std::string> executablePath = std::nullopt) {
    TrafficSourceEvidence source;
    source.signingIdentifier = "com.example.helper";
    source.tokenKind = "process";
    source.executablePath = std::move(executablePath);
    return source;
}

TrafficSourceUsage row(std::string identifier, std::int64_t inbound, std::int64_t outbound,
                       std::optional<TrafficSourceEvidence> source) {
    return TrafficSourceUsage{std::move(identifier), inbound, outbound, std::move(source)};
}

// Plain sums, used only on small test numbers to check that merging keeps the totals.
std::pair<std::int64_t, std::int64_t> sums(const std::vector<TrafficSourceUsage>& rows) {
    std::pair<std::int64_t, std::int64_t> total{0, 0};
    for (const auto& r : rows) {
        total.first += r.inbound;
        total.second += r.outbound;
    }
    return total;
}

TEST(TrafficSourceUsageMerged, OneRowPerIdentifierAndSourceInFirstSeenOrder) {
    struct Case {
        const char* name;
        std::vector<TrafficSourceUsage> input;
        std::vector<TrafficSourceUsage> expected;
    };
    // The empty input must give an empty result. A row with a source never folds into one without.
    const Case cases[] = {
        {"empty", {}, {}},
        {"single row unchanged", {row("a", 1, 2, evidence())}, {row("a", 1, 2, evidence())}},
        {"absent sources fold, a present one stays apart",
         {row("a", 1, 10, std::nullopt), row("a", 5, 0, evidence()), row("a", 2, 20, std::nullopt)},
         {row("a", 3, 30, std::nullopt), row("a", 5, 0, evidence())}},
        {"evidence differing only in executablePath stays apart",
         {row("a", 1, 1, evidence("/usr/bin/x")), row("a", 1, 1, evidence("/usr/bin/y"))},
         {row("a", 1, 1, evidence("/usr/bin/x")), row("a", 1, 1, evidence("/usr/bin/y"))}},
        {"an optional field present in one only stays apart",
         {row("a", 1, 1, evidence()), row("a", 1, 1, evidence("/usr/bin/x"))},
         {row("a", 1, 1, evidence()), row("a", 1, 1, evidence("/usr/bin/x"))}},
        {"same source, other identifier stays apart",
         {row("b", 1, 1, evidence()), row("a", 2, 2, evidence()), row("b", 3, 3, evidence())},
         {row("b", 4, 4, evidence()), row("a", 2, 2, evidence())}},
        {"canonically equal identifiers fold into the first row",
         {row("caf\xC3\xA9", 1, 0, std::nullopt), row("cafe\xCC\x81", 2, 0, std::nullopt)},
         {row("caf\xC3\xA9", 3, 0, std::nullopt)}},
    };
    for (const auto& c : cases) {
        const auto merged = TrafficSourceUsage::merged(c.input);
        ASSERT_EQ(merged.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < merged.size(); ++i) {
            EXPECT_EQ(merged[i], c.expected[i]) << c.name << " row " << i;
            // The stored row keeps its own identifier bytes.
            EXPECT_EQ(merged[i].bundleIdentifier, c.expected[i].bundleIdentifier) << c.name;
        }
        EXPECT_EQ(sums(merged), sums(c.input)) << c.name;
    }
}

// maximum - 1 plus 10 and 5 plus maximum would both overflow, so each sum stops at maximum.
TEST(TrafficSourceUsageMerged, SumsStopAtTheLimit) {
    constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
    const auto merged = TrafficSourceUsage::merged(
        {row("a", maximum - 1, 5, std::nullopt), row("a", 10, maximum, std::nullopt)});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].inbound, maximum);
    EXPECT_EQ(merged[0].outbound, maximum);
}

TEST(TrafficSourceUsageCoding, RowsAndArrays) {
    const std::vector<TrafficSourceUsage> rows{row("a", 1, 2, std::nullopt), row("b", 3, 4, evidence())};
    const auto text = json::encode(rows);
    // An absent source and an unset executablePath are left out of the text.
    EXPECT_EQ(text, R"([{"bundleIdentifier":"a","inbound":1,"outbound":2},)"
                    R"({"bundleIdentifier":"b","inbound":3,"outbound":4,)"
                    R"("source":{"signingIdentifier":"com.example.helper","tokenKind":"process"}}])");
    EXPECT_EQ(json::decode<std::vector<TrafficSourceUsage>>(*text), rows);
    // One row missing outbound, or a source given as a string, fails the whole array.
    EXPECT_FALSE(json::decode<std::vector<TrafficSourceUsage>>(R"([{"bundleIdentifier":"a","inbound":1}])"));
    EXPECT_FALSE(json::decode<std::vector<TrafficSourceUsage>>(
        R"([{"bundleIdentifier":"a","inbound":1,"outbound":2,"source":"x"}])"));
}

} // namespace
} // namespace halvern
