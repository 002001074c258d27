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
            event(",\"source\":{\"tokenKind\":\"a\\u0070plication\"},\"connection\":{\"scope\":\"local\"}") + "," +
            event(",\"source\":{\"tokenKind\":\"application\"}") + "," +
            R"({"source":)" + source + R"(,"outbound":2,"inbound":1,"bundleIdentifier":"b","timestamp":1})" + "]",
        // Refused: a text that opens as a known one but is not evidence, a source that is no object, a
        // known text followed by what ends no member, a missing member.
        "[" + event(",\"source\":" + source) + "," + event(",\"source\":" + sameOpeningWrongType) + "]",
        "[" + event(",\"source\":" + source) + "," + event(",\"source\":\"text\"") + "]",
        "[" + event(",\"source\":" + source) + "," + event(",\"source\":" + source + "}") + "]",
        "[" + event(",\"source\":" + source) + R"(,{"timestamp":1,"inbound":1,"outbound":2,"source":)" + source +
            "}]",
        "[]",
        "{}",
        "[" + event(",\"source\":" + source) + "] x",
    };
    TrafficRecordingBatch batch;
    for (const auto& text : batches) {
        SCOPED_TRACE(text);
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
