/*
 * Checks the JSON form of the detail query and the details reply. A query needs both of its
 * members with exact types, but their order in the text is free. A reply writes its totals tables
 * as objects keyed by identifier and its members in a fixed order, and every member must be
 * present to decode.
 */
#include "shared/records/TrafficDetailQuery.h"
#include "shared/records/TrafficDetailsReply.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

TEST(TrafficDetailQueryCoding, BothMembersRequired) {
    const TrafficDetailQuery query{{"com.example.app", "com.example.helper"}, true};
    const auto text = json::encode(query);
    EXPECT_EQ(text,
              R"({"identifiers":["com.example.app","com.example.helper"],"excludesInitialMinute":true})");
    EXPECT_EQ(json::decode<TrafficDetailQuery>(*text), query);
    // Members given in the other order still decode, and an empty identifier list is allowed.
    EXPECT_EQ(json::decode<TrafficDetailQuery>(R"({"excludesInitialMinute":false,"identifiers":[]})"),
              (TrafficDetailQuery{{}, false}));
    EXPECT_FALSE(json::decode<TrafficDetailQuery>(R"({"identifiers":[]})"));
    // The number 0 is not taken as a boolean. A null element or a null list rejects the whole
    // query.
    EXPECT_FALSE(json::decode<TrafficDetailQuery>(R"({"identifiers":[],"excludesInitialMinute":0})"));
    EXPECT_FALSE(
        json::decode<TrafficDetailQuery>(R"({"identifiers":["a",null],"excludesInitialMinute":false})"));
    EXPECT_FALSE(json::decode<TrafficDetailQuery>(R"({"identifiers":null,"excludesInitialMinute":false})"));
}

TEST(TrafficDetailsReplyCoding, TablesAreObjectsKeyedByIdentifier) {
    TrafficDetailsReply reply;
    // Each table maps an identifier to an inbound and outbound pair.
    reply.totals = {{"com.example.app", {100, 20}}, {"com.example.other", {0, 5}}};
    reply.liveTotals = {{"com.example.app", {1, 2}}};
    reply.sources = {TrafficSourceUsage{"com.example.app", 100, 20, std::nullopt}};
    reply.sampledAt = 1700000000.125;
    reply.records = {TrafficDetailRecord{
        1699999980, "com.example.app", std::nullopt,
        TrafficConnectionContext{"example.com", TrafficNetworkScope::internet, {}, {}, {}, {}, {}}, 100, 20,
        1699999999.5}};
    const auto text = json::encode(reply);
    // The record's connection has no processID, so it is left out. The policy member is filled in
    // with the default although the test never sets it.
    EXPECT_EQ(text,
              R"({"totals":{"com.example.app":{"inbound":100,"outbound":20},)"
              R"("com.example.other":{"inbound":0,"outbound":5}},)"
              R"("sources":[{"bundleIdentifier":"com.example.app","inbound":100,"outbound":20}],)"
              R"("liveTotals":{"com.example.app":{"inbound":1,"outbound":2}},"sampledAt":1700000000.125,)"
              R"("records":[{"minuteStart":1699999980,"bundleIdentifier":"com.example.app",)"
              R"("connection":{"hostname":"example.com","scope":"internet"},"inbound":100,"outbound":20,)"
              R"("lastActivity":1699999999.5}],"policy":{"recordsDomains":true,"retentionDays":7}})");
    EXPECT_EQ(json::decode<TrafficDetailsReply>(*text), reply);

    // A default reply writes empty tables and lists, sampledAt as 0 and the default policy.
    const TrafficDetailsReply empty;
    EXPECT_EQ(json::encode(empty), R"({"totals":{},"sources":[],"liveTotals":{},"sampledAt":0,"records":[],)"
                                   R"("policy":{"recordsDomains":true,"retentionDays":7}})");
    // Every member is required.
    EXPECT_FALSE(json::decode<TrafficDetailsReply>(
        R"({"totals":{},"sources":[],"sampledAt":0,"records":[],"policy":{"recordsDomains":true,"retentionDays":7}})"));
    // A table entry missing outbound, or a table given as an array, fails the whole reply.
    EXPECT_FALSE(json::decode<TrafficDetailsReply>(
        R"({"totals":{"a":{"inbound":1}},"sources":[],"liveTotals":{},"sampledAt":0,"records":[],)"
        R"("policy":{"recordsDomains":true,"retentionDays":7}})"));
    EXPECT_FALSE(json::decode<TrafficDetailsReply>(
        R"({"totals":[],"sources":[],"liveTotals":{},"sampledAt":0,"records":[],)"
        R"("policy":{"recordsDomains":true,"retentionDays":7}})"));
}

// A totals value equals what decodes as TrafficDetailTotals. 3.0 is read as the whole number 3,
// and key order does not matter.
TEST(TrafficByteTotals, IsTheSameRecordAsDetailTotals) {
    const TrafficByteTotals totals{3, 4};
    EXPECT_EQ(json::encode(totals), R"({"inbound":3,"outbound":4})");
    EXPECT_EQ(json::decode<TrafficDetailTotals>(R"({"outbound":4,"inbound":3.0})"), totals);
    EXPECT_NE(totals, (TrafficByteTotals{3, 5}));
}

} // namespace
} // namespace halvern
