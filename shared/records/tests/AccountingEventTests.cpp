/*
 * Tests the JSON coding of accounting events and their parts, the equality and hashing of
 * connection contexts and evidence, and the text names of network scopes. fullEvent builds one
 * event with every optional member present, and several tests encode it, decode it or alter one
 * field of it. The batch tests place a known-good event beside each case, so that a single element
 * decides whether the whole array decodes.
 */
#include "shared/records/TrafficAccountingEvent.h"

#include <gtest/gtest.h>
#include <limits>
#include <unordered_set>

namespace halvern {
namespace {

// Every optional member is set. processID sits at the 32-bit unsigned maximum and
// processGeneration at 0, so the round trip covers the range edge and a zero that must stay
// distinct from absent.
TrafficAccountingEvent fullEvent() {
    TrafficSourceEvidence source;
    source.signingIdentifier = "com.example.helper";
    source.ownerIdentifier = "com.example.app";
    source.ownerPath = "/Applications/Example.app";
    source.ownershipProvenance = "verifiedContainment";
    source.tokenKind = "application";
    source.unresolvedReason = "resolution-timeout";
    source.classificationProvenance = "catalogue";
    source.executablePath = "/Applications/Example.app/Contents/MacOS/Example";
    TrafficConnectionContext connection{"example.com",
                                        TrafficNetworkScope::local,
                                        4294967295u,
                                        0u,
                                        12u,
                                        7u,
                                        "0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10"};
    // Both times carry fractions, and firstTimestamp lies 10.25 seconds before timestamp.
    return TrafficAccountingEvent{1700000000.5, "com.example.app", 1200,         34,
                                  source,       connection,        1699999990.25};
}

TEST(AccountingEventCoding, WritesEveryFieldUnderItsNameInOrder) {
    // The expected text fixes every member name and their order: event members first, with source
    // and connection as nested objects. A change to a fields list or to an encode order shows up
    // here.
    EXPECT_EQ(
        json::encode(fullEvent()),
        R"({"timestamp":1700000000.5,"bundleIdentifier":"com.example.app","inbound":1200,"outbound":34,)"
        R"("source":{"signingIdentifier":"com.example.helper","ownerIdentifier":"com.example.app",)"
        R"("ownerPath":"/Applications/Example.app","ownershipProvenance":"verifiedContainment",)"
        R"("tokenKind":"application","unresolvedReason":"resolution-timeout",)"
        R"("classificationProvenance":"catalogue",)"
        R"("executablePath":"/Applications/Example.app/Contents/MacOS/Example"},)"
        R"("connection":{"hostname":"example.com","scope":"local","processID":4294967295,)"
        R"("processGeneration":0,"ownerProcessID":12,"ownerProcessGeneration":7,)"
        R"("networkID":"0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10"},"firstTimestamp":1699999990.25})");

    // Decoding what was written must give back an equal event, so nothing is lost on the round
    // trip.
    const auto back = json::decode<TrafficAccountingEvent>(*json::encode(fullEvent()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, fullEvent());
}

TEST(AccountingEventCoding, LeavesOutAbsentOptionalsAndReadsNullAsAbsent) {
    TrafficSourceEvidence evidence;
    evidence.tokenKind = "process";
    // Absent optionals are omitted rather than written as null.
    EXPECT_EQ(json::encode(evidence), R"({"tokenKind":"process"})");

    // Yet null on input reads as absent, so this decodes equal to the evidence above.
    const auto decoded = json::decode<TrafficSourceEvidence>(R"({"tokenKind":"process","ownerPath":null})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, evidence);

    // The absent source, connection and firstTimestamp all vanish from the output, and a timestamp
    // of 60 is written without a fraction.
    const TrafficAccountingEvent bare{60, "a", 1, 0, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(json::encode(bare), R"({"timestamp":60,"bundleIdentifier":"a","inbound":1,"outbound":0})");
}

TEST(AccountingEventCoding, OneBadMemberAnywhereMakesTheBatchUnreadable) {
    // This minimal valid event comes first in every batch, so the second element alone decides
    // readability.
    const std::string good = R"({"timestamp":1.5,"bundleIdentifier":"a","inbound":0,"outbound":0})";
    struct Case {
        std::string second;
        bool readable;
    };
    // The readable cases accept integral numbers such as 5.0 and 2e1 as counts, ignore unknown
    // members, and take null for optional objects. Each unreadable case breaks one rule: a
    // required member missing, null or mistyped, a fractional count, or 9223372036854775808, which
    // is one past the signed 64-bit maximum. Others are an empty or mistyped nested object, a
    // scope name that is not listed or is wrongly cased, a process number outside 32-bit unsigned,
    // or an array where an object belongs.
    const Case cases[] = {
        {good, true}, // both counts 0: readable, the receiver drops it
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":5.0,"outbound":2e1,"unknown":[null]})", true},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":1,"source":null,"connection":null})",
         true},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":1,
             "connection":{"scope":"internet","processID":4294967295}})",
         true},
        {R"({"bundleIdentifier":"a","inbound":1,"outbound":1})", false},
        {R"({"timestamp":null,"bundleIdentifier":"a","inbound":1,"outbound":1})", false},
        {R"({"timestamp":"1","bundleIdentifier":"a","inbound":1,"outbound":1})", false},
        {R"({"timestamp":1,"bundleIdentifier":7,"inbound":1,"outbound":1})", false},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1.5,"outbound":1})", false},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":9223372036854775808,"outbound":1})", false},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":1,"firstTimestamp":"x"})", false},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":1,"source":{}})", false},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":1,"source":{"tokenKind":1}})",
         false},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":1,
             "source":{"tokenKind":"none","ownerPath":false}})",
         false},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":1,"connection":{}})", false},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":1,"connection":{"scope":"lan"}})",
         false},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":1,"connection":{"scope":"Local"}})",
         false},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":1,
             "connection":{"scope":"local","processID":4294967296}})",
         false},
        {R"({"timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":1,
             "connection":{"scope":"local","ownerProcessGeneration":-1}})",
         false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        const std::string batch = "[" + good + "," + c.second + "]";
        const auto events = json::decode<std::vector<TrafficAccountingEvent>>(batch);
        EXPECT_EQ(events.has_value(), c.readable) << c.second;
        if (events) {
            // Readable batches keep both events, including one whose counts are both 0.
            EXPECT_EQ(events->size(), 2u);
        }
    }
}

TEST(AccountingEventCoding, ATimeThatIsNotFiniteFailsTheWholeBatch) {
    for (const double bad :
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN()}) {
        auto badTimestamp = fullEvent();
        badTimestamp.timestamp = bad;
        auto badFirst = fullEvent();
        badFirst.firstTimestamp = bad;
        // Infinity and NaN in either time field make encode give nothing for the whole vector,
        // whether the bad event comes first or second.
        EXPECT_FALSE(json::encode(std::vector{fullEvent(), badTimestamp}));
        EXPECT_FALSE(json::encode(std::vector{badFirst, fullEvent()}));
    }
    // 1e400 lies beyond the double range, so decoding refuses it just as encoding refuses a
    // non-finite time.
    EXPECT_FALSE(json::decode<TrafficAccountingEvent>(
        R"({"timestamp":1e400,"bundleIdentifier":"a","inbound":1,"outbound":1})"));
}

TEST(TrafficRecordEquality, AbsentDiffersFromZeroAndTextsCompareCanonically) {
    TrafficConnectionContext base;
    base.hostname = "example.com";
    base.scope = TrafficNetworkScope::internet;
    auto zeroGeneration = base;
    zeroGeneration.processGeneration = 0;
    // A processGeneration of 0 differs from none in equality and in hash, so a zero never merges
    // with an unknown generation in hashed tables.
    EXPECT_NE(base, zeroGeneration);
    EXPECT_NE(std::hash<TrafficConnectionContext>{}(base),
              std::hash<TrafficConnectionContext>{}(zeroGeneration));

    auto otherScope = base;
    otherScope.scope = TrafficNetworkScope::unknown;
    EXPECT_NE(base, otherScope);

    // "é" composed and decomposed are one text.
    TrafficSourceEvidence composed;
    composed.tokenKind = "process";
    composed.ownerPath = "/Applications/Caf\xC3\xA9.app";
    auto decomposed = composed;
    decomposed.ownerPath = "/Applications/Cafe\xCC\x81.app";
    // Equality and hash agree on the canonical text, so both forms land in one slot of a hashed
    // set.
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<TrafficSourceEvidence>{}(composed), std::hash<TrafficSourceEvidence>{}(decomposed));

    // The same text in another field is another evidence.
    TrafficSourceEvidence moved;
    moved.tokenKind = "process";
    moved.executablePath = composed.ownerPath;
    EXPECT_NE(composed, moved);

    const std::unordered_set<TrafficSourceEvidence> set{composed, decomposed, moved};
    // composed and decomposed count once and moved counts once more, giving two elements.
    EXPECT_EQ(set.size(), 2u);

    auto laterEvent = fullEvent();
    // A timestamp one millisecond later makes the event unequal, so times are compared exactly.
    laterEvent.timestamp += 0.001;
    EXPECT_EQ(fullEvent(), fullEvent());
    EXPECT_NE(fullEvent(), laterEvent);
}

TEST(TrafficNetworkScopeText, EveryCaseRoundTripsByItsName) {
    for (const auto scope : allTrafficNetworkScopes) {
        // Each scope read back from its own name gives that same scope.
        EXPECT_EQ(trafficNetworkScopeFromText(toText(scope)), scope);
    }
    EXPECT_EQ(toText(TrafficNetworkScope::internet), "internet");
    EXPECT_EQ(toText(TrafficNetworkScope::local), "local");
    EXPECT_EQ(toText(TrafficNetworkScope::unknown), "unknown");
    // An empty text matches no name.
    EXPECT_FALSE(trafficNetworkScopeFromText(""));
}

} // namespace
} // namespace halvern
