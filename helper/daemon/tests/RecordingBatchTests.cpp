#include "helper/daemon/TrafficRecordingBatch.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace halvern::testing {
namespace {

// Events around a source text, as a batch carries them.
std::string event(const std::string& members) {
    return R"({"timestamp":1767182400.5,"bundleIdentifier":"com.example.app","inbound":1,"outbound":2)" +
           members + "}";
}

// One source long enough to be recognised by its opening, and a text that opens the same way.
const std::string source =
    R"({"signingIdentifier":"com.example.app","ownerIdentifier":"com.example.app","tokenKind":"application","executablePath":"/opt/example/bin/app"})";
const std::string sameOpeningOtherTail =
    R"({"signingIdentifier":"com.example.app","ownerIdentifier":"com.example.app","tokenKind":"process"})";
const std::string sameOpeningWrongType =
    R"({"signingIdentifier":"com.example.app","ownerIdentifier":"com.example.app","tokenKind":5})";

TEST(RecordingBatch, DecodesEveryBatchAsTheEventsCodingDoes) {
    const std::vector<std::string> batches{
        // The same source again and again, between others, without one, null, and twice in one event.
        "[" + event(",\"source\":" + source) + "," + event(",\"source\":" + sameOpeningOtherTail) + "," +
            event("") + "," + event(",\"source\":" + source) + "," + event(",\"source\":null") + "," +
            event(",\"source\":" + source + ",\"source\":" + sameOpeningOtherTail) + "," +
            event(",\"source\":" + source + ",\"source\":null") + "]",
        // Written otherwise, yet the same evidence; short texts; members in another order.
        "[" + event(",\"source\": " + source) + "," +
            event(",\"source\":{\"tokenKind\":\"a\\u0070plication\"},\"connection\":{\"scope\":\"local\"}") +
            "," + event(",\"source\":{\"tokenKind\":\"application\"}") + "," + R"({"source":)" + source +
            R"(,"outbound":2,"inbound":1,"bundleIdentifier":"b","timestamp":1})" + "]",
        // Refused: a text that opens as a known one but is not evidence, a source that is no object, a
        // known text followed by what ends no member, a missing member.
        "[" + event(",\"source\":" + source) + "," + event(",\"source\":" + sameOpeningWrongType) + "]",
        "[" + event(",\"source\":" + source) + "," + event(",\"source\":\"text\"") + "]",
        "[" + event(",\"source\":" + source) + "," + event(",\"source\":" + source + "}") + "]",
        "[" + event(",\"source\":" + source) + R"(,{"timestamp":1,"inbound":1,"outbound":2,"source":)" +
            source + "}]",
        // Written as the extension writes them, and near that: numbers at the edges of their width and
        // of a short form, connections of every shape.
        "[" +
            event(
                R"(,"connection":{"hostname":"a.example","scope":"local","processID":4294967295,"processGeneration":0,"ownerProcessID":1,"ownerProcessGeneration":2,"networkID":"0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10"},"firstTimestamp":1767182369.5)") +
            "," + event(R"(,"connection":{"scope":"internet"})") + "," +
            event(R"(,"connection":{"hostname":"A.Example","scope":"local","networkID":"x"})") + "," +
            event(R"(,"connection":{"scope":"local","processID":1,"other":1})") + "," +
            event(R"(,"connection":{"hostname":null,"scope":"local"},"firstTimestamp":0.05)") + "," +
            event(R"(,"connection":{"hostname":"ä.example","scope":"local"}, "firstTimestamp":1.50)") + "," +
            event(R"(,"firstTimestamp":1767182369.25)") + "]",
        R"([{"timestamp":1767182400.4900001,"bundleIdentifier":"a","inbound":123456789012345678,"outbound":0},)"
        R"({"timestamp":1e3,"bundleIdentifier":"a","inbound":-1,"outbound":2.0},)"
        R"({"timestamp":0,"bundleIdentifier":"a","inbound":1,"outbound":2,"firstTimestamp":123456789012345.123456},)"
        R"({"timestamp":12345678901234567,"bundleIdentifier":"a","inbound":1,"outbound":2,"firstTimestamp":1.0000001},)"
        R"({ "timestamp":1,"bundleIdentifier":"a","inbound":1,"outbound":2})"
        "]",
        "[" + event(R"(,"connection":{"scope":"local","processID":4294967296})") + "]",
        "[" + event(R"(,"connection":{"scope":"nowhere"})") + "]",
        R"([{"timestamp":1,"bundleIdentifier":"a","inbound":01,"outbound":2}])",
        R"([{"timestamp":1.,"bundleIdentifier":"a","inbound":1,"outbound":2}])",
        R"([{"timestamp":1,"bundleIdentifier":"a\u0000","inbound":1,"outbound":2}])",
        "[]",
        "{}",
        "[" + event(",\"source\":" + source) + "] x",
    };
    // Before each batch, one whose events have every member: nothing of them may stay.
    std::string full = "[";
    for (int i = 0; i < 12; ++i) {
        full +=
            (i == 0 ? "" : ",") +
            event(
                ",\"source\":" + source +
                R"(,"connection":{"hostname":"b.example","scope":"local","processID":7,"processGeneration":8,"ownerProcessID":9,"ownerProcessGeneration":10,"networkID":"n"},"firstTimestamp":17.25)");
    }
    full += "]";
    TrafficRecordingBatch batch;
    for (const auto& text : batches) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(batch.decode(full));
        const auto expected = json::decode<std::vector<TrafficAccountingEvent>>(text);
        ASSERT_EQ(batch.decode(text), expected.has_value());
        if (!expected) {
            continue;
        }
        ASSERT_EQ(batch.events().size(), expected->size());
        for (std::size_t i = 0; i < expected->size(); ++i) {
            EXPECT_EQ(batch.accountingEvent(i), (*expected)[i]) << "event " << i;
        }
    }
}

} // namespace
} // namespace halvern::testing
