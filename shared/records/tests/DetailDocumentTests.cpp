/*
 * Checks how a traffic detail document applies a history policy, clears hostnames, merges and
 * prunes records, and encodes to JSON. Every call gets an explicit clock value, so cutoffs and
 * stamps are exact numbers. An invalid policy must leave the document untouched. A policy that
 * stops recording names wipes hostnames, stamps domainClearedAt and folds records that become
 * equal. Pruning keeps records at or after the retention cutoff, then trims to a count limit,
 * keeping the latest.
 */
#include "shared/records/TrafficDetailDocument.h"

#include <gtest/gtest.h>
#include <limits>

namespace halvern {
namespace {

// Fixed clock passed to apply and prune; day is in seconds, so retention cutoffs are now minus
// retentionDays times day.
constexpr double now = 1'700'000'000.0;
constexpr double day = 86'400.0;

TrafficDetailRecord record(std::string identifier, double lastActivity,
                           std::optional<std::string> hostname = {}, std::int64_t inbound = 1,
                           std::int64_t outbound = 1) {
    // Rounds down to the start of the minute: now + 0.25 gives 1'699'999'980, while now - 50, now
    // - 45 and now - 30 all give 1'699'999'920 and now - 200 gives 1'699'999'800.
    const auto minute = static_cast<std::int64_t>(lastActivity / 60) * 60;
    // Process ID 42 and empty context fields are the same for every record, so within one
    // identifier and minute only the hostname tells records apart.
    return TrafficDetailRecord{
        minute,
        std::move(identifier),
        std::nullopt,
        TrafficConnectionContext{std::move(hostname), TrafficNetworkScope::internet, 42u, {}, {}, {}, {}},
        inbound,
        outbound,
        lastActivity};
}

std::vector<std::string> identifiers(const TrafficDetailDocument& document) {
    std::vector<std::string> out;
    for (const auto& r : document.records) {
        out.push_back(r.bundleIdentifier);
    }
    return out;
}

// The two empty members are the network ID and its valid-until time, the order the policy tests
// use.
TrafficHistoryPolicy policy(bool recordsDomains, std::int64_t retentionDays) {
    return TrafficHistoryPolicy{recordsDomains, retentionDays, std::nullopt, std::nullopt};
}

// Retention 14 is outside the accepted values, and "not-a-uuid" is not a well-formed network ID.
// Either policy would otherwise prune the 100-day-old record or clear names.
TEST(TrafficDetailDocumentApply, AnInvalidPolicyChangesNothing) {
    TrafficDetailDocument document;
    document.records = {record("a", now - 100 * day, "a.example"), record("b", now, "b.example")};
    document.domainClearedAt = now - 5;
    const auto before = document;
    document.apply(policy(false, 14), now);
    EXPECT_EQ(document, before);
    document.apply(TrafficHistoryPolicy{false, 1, "not-a-uuid", now + 60}, now);
    EXPECT_EQ(document, before);
}

// Turning name recording off clears hostnames but keeps every record and its order. Turning it
// back on stamps nothing and restores no names.
TEST(TrafficDetailDocumentApply, NotRecordingNamesClearsThemAndRecordingAgainBringsNoneBack) {
    TrafficDetailDocument document;
    document.records = {record("a", now - 10, "a.example"), record("b", now - 20)};

    document.apply(policy(false, 7), now);
    EXPECT_EQ(document.policy, policy(false, 7));
    EXPECT_EQ(document.domainClearedAt, now);
    for (const auto& r : document.records) {
        EXPECT_FALSE(r.connection.hostname);
    }
    EXPECT_EQ(identifiers(document), (std::vector<std::string>{"a", "b"}));

    // Applying the same name-off policy again moves the stamp to the new time.
    document.apply(policy(false, 7), now + 30);
    EXPECT_EQ(document.domainClearedAt, now + 30);

    document.apply(policy(true, 30), now + 60);
    EXPECT_EQ(document.policy, policy(true, 30));
    EXPECT_EQ(document.domainClearedAt, now + 30);
    EXPECT_FALSE(document.records[0].connection.hostname);
}

// The three "a" records at now - 50, now - 45 and now - 30 fall in the same minute. Once their
// hostnames are cleared they merge into the first one's place. Inbound becomes 10 + 5 + 1 = 16.
// Outbound 1 + maximum + 1 stops at the int64 limit. lastActivity takes the latest, now - 30.
TEST(TrafficDetailDocumentApply, RecordsThatLoseTheirOnlyDifferenceBecomeOne) {
    constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
    TrafficDetailDocument document;
    document.records = {
        record("a", now - 50, "one.example", 10, 1),
        record("b", now - 40, "b.example"),
        record("a", now - 30, "two.example", 5, maximum), // same minute, identifier, source, process
        record("c", now - 20),
        record("a", now - 45, std::nullopt, 1, 1),
    };
    // The same connection in another minute stays a record of its own.
    document.records.push_back(record("a", now - 200, "one.example"));

    // A retention of one day keeps every record here, so only the merge changes the list.
    document.apply(policy(false, 1), now);

    ASSERT_EQ(identifiers(document), (std::vector<std::string>{"a", "b", "c", "a"}));
    const auto& merged = document.records[0];
    EXPECT_EQ(merged.inbound, 16);
    EXPECT_EQ(merged.outbound, maximum);
    EXPECT_EQ(merged.lastActivity, now - 30);
    EXPECT_FALSE(merged.connection.hostname);
    EXPECT_EQ(document.records[3].lastActivity, now - 200);
    EXPECT_EQ(document.records[3].inbound, 1);

    // Clearing again finds nothing left to merge but still updates the stamp.
    document.clearHostnames(now + 1);
    EXPECT_EQ(document.records.size(), 4u);
    EXPECT_EQ(document.domainClearedAt, now + 1);
}

// The cutoff is now - 1 day. A record exactly on it stays, one a millisecond older goes, and a
// record later than now stays. The count limit of 20,000 plays no part here.
TEST(TrafficDetailDocumentPrune, RetentionCutoffIsInclusive) {
    TrafficDetailDocument document;
    document.policy = policy(true, 1);
    document.records = {record("inside", now - day), record("outside", now - day - 0.001),
                        record("late", now + 5)};
    document.prune(20'000, now);
    EXPECT_EQ(identifiers(document), (std::vector<std::string>{"inside", "late"}));
}

// One record over the limit must go. The survivors come out latest first, and a stable sort keeps
// "first" ahead of its tie "second". Trimming the tail therefore drops "second" and leaves "first"
// last.
TEST(TrafficDetailDocumentPrune, ByCountKeepsTheLatestStably) {
    TrafficDetailDocument document;
    document.policy = policy(true, 30);
    // 20,001 records inside the retention: "first" and "second" share the earliest activity.
    document.records.push_back(record("first", now - 1000));
    for (int i = 0; i < 19'999; ++i) {
        // Activity spreads over now - 999 to now - 500, all later than the two tied records.
        document.records.push_back(record("middle", now - 999 + (i % 500)));
    }
    document.records.push_back(record("second", now - 1000));
    document.prune(20'000, now);
    ASSERT_EQ(document.records.size(), 20'000u);
    EXPECT_EQ(document.records.back().bundleIdentifier, "first");
    for (std::size_t i = 1; i < document.records.size(); ++i) {
        ASSERT_GE(document.records[i - 1].lastActivity, document.records[i].lastActivity) << i;
    }

    // At or under the maximum the list keeps its order.
    TrafficDetailDocument small;
    small.records = {record("x", now - 50), record("y", now - 10), record("z", now - 30)};
    small.prune(3, now);
    EXPECT_EQ(identifiers(small), (std::vector<std::string>{"x", "y", "z"}));
    // x is the oldest, so it is the one dropped. y before z is both their original and their
    // latest-first order.
    small.prune(2, now);
    EXPECT_EQ(identifiers(small), (std::vector<std::string>{"y", "z"}));
    small.prune(0, now);
    EXPECT_TRUE(small.records.empty());
}

// The three-day-old record falls outside the new one-day retention as soon as the policy is
// applied.
TEST(TrafficDetailDocumentPrune, ApplyingAShorterRetentionPrunesAtOnce) {
    TrafficDetailDocument document;
    document.records = {record("old", now - 3 * day), record("new", now - 60)};
    document.apply(policy(true, 1), now);
    EXPECT_EQ(identifiers(document), (std::vector<std::string>{"new"}));
}

TEST(TrafficDetailDocumentCoding, DefaultDocumentAndRoundTrip) {
    // The default document has schema version 1, the default policy and no records. An unset
    // domainClearedAt is left out entirely.
    EXPECT_EQ(json::encode(TrafficDetailDocument::defaultDocument()),
              R"({"schemaVersion":1,"policy":{"recordsDomains":true,"retentionDays":7},"records":[]})");

    TrafficDetailDocument document;
    TrafficSourceEvidence source;
    source.tokenKind = "application";
    // The quarter second stays in lastActivity, while minuteStart rounds down to 1699999980.
    auto withSource = record("a", now + 0.25, "a.example");
    withSource.source = source;
    document.records = {withSource, record("b", now)};
    document.domainClearedAt = now - 1;
    const auto text = json::encode(document);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::decode<TrafficDetailDocument>(*text), document);
    // Members are written in a fixed order. Unset source and connection fields are left out, so
    // the connection holds only hostname, scope and processID.
    EXPECT_NE(
        text->find(R"({"minuteStart":1699999980,"bundleIdentifier":"a","source":{"tokenKind":"application"},)"
                   R"("connection":{"hostname":"a.example","scope":"internet","processID":42},)"
                   R"("inbound":1,"outbound":1,"lastActivity":1700000000.25})"),
        std::string::npos);
    // now - 1 is a whole number and is written without a fraction.
    const std::string ending = R"(],"domainClearedAt":1699999999})";
    EXPECT_TRUE(text->ends_with(ending)) << *text;

    // A non-finite time cannot be written, so encoding yields nothing.
    document.domainClearedAt = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(json::encode(document));

    // Readers ignore the version number; any bad record spoils the document.
    EXPECT_TRUE(json::decode<TrafficDetailDocument>(
        R"({"schemaVersion":9,"policy":{"recordsDomains":true,"retentionDays":7},"records":[]})"));
    // A record missing members fails the whole document, and so does a missing policy.
    EXPECT_FALSE(json::decode<TrafficDetailDocument>(
        R"({"schemaVersion":1,"policy":{"recordsDomains":true,"retentionDays":7},"records":[{"minuteStart":0}]})"));
    EXPECT_FALSE(json::decode<TrafficDetailDocument>(R"({"schemaVersion":1,"records":[]})"));
}

} // namespace
} // namespace halvern
