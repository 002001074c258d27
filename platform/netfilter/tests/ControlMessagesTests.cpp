/*
 * Checks the control-message layer between a client and a FilterHost. A NewFlowMessage is encoded
 * to text and answered by the host through its provider. The provider's view of the flow is then
 * compared field by field with what was sent. The tests also check that answer returns nothing for
 * malformed or mismatched bodies, and that an events reply decodes only when its flow identifiers
 * parse.
 */
#include "platform/netfilter/ControlMessages.h"
#include "platform/netfilter/tests/FilteringProvider.h"

#include <gtest/gtest.h>

namespace halvern::netfilter::control {
namespace {

// Keeps the last flow it was handed in seen and drops every flow while asking for reports at
// medium frequency, so a test can inspect both the decoded flow and how the verdict is written
// into the reply.
class EchoProvider : public FilteringProvider {
public:
    NewFlowVerdict handleNewFlow(const FlowRef& flow) override {
        seen = flow;
        auto verdict = NewFlowVerdict::dropVerdict();
        verdict.setShouldReport(true);
        verdict.setStatisticsReportFrequency(ReportFrequency::medium);
        return verdict;
    }
    FlowRef seen;
};

TEST(ControlMessagesTests, NewFlowRoundTripsIntoTheFlowTheProviderSees) {
    NewFlowMessage message;
    message.flow = Uuid::random();
    message.appToken = std::vector<std::uint8_t>(32, 7);
    message.processToken = std::vector<std::uint8_t>(31, 1);
    message.remoteHostname = "example.com";
    message.remoteAddress = "93.184.216.34";
    message.remotePort = 443;
    message.direction = TrafficDirection::outbound;
    message.protocol = SocketProtocol::udp;
    const auto text = encode(message);
    // encode can fail; the test stops here rather than sending an absent body.
    ASSERT_TRUE(text);

    auto provider = std::make_shared<EchoProvider>();
    // The factory hands back this one instance, so the test can read seen after the host has
    // consulted it.
    auto host = FilterHost::create([provider] { return provider; });
    // The host is started before answering; the extension host test shows that a stopped filter
    // allows flows without consulting the provider, which would leave seen empty.
    host->startFilter();
    const auto reply = answer(*host, newFlowOp, *text);
    ASSERT_TRUE(reply);
    // ReportFrequency::medium is written as the number 2 in the reply.
    EXPECT_EQ(*reply, R"({"verdict":"drop","shouldReport":true,"reportFrequency":2})");

    const auto* socket = asSocketFlow(provider->seen);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->identifier, message.flow);
    EXPECT_EQ(socket->sourceAppAuditToken, message.appToken);
    EXPECT_EQ(socket->sourceProcessAuditToken, message.processToken);
    EXPECT_EQ(socket->remoteHostname, "example.com");
    ASSERT_TRUE(socket->remoteEndpoint);
    EXPECT_EQ(socket->remoteEndpoint->hostname, "93.184.216.34");
    // The port travels as a number in the message but reaches the flow's endpoint as the text
    // "443".
    EXPECT_EQ(socket->remoteEndpoint->port, "443");
    EXPECT_EQ(socket->socketProtocol, SocketProtocol::udp);

    const auto state = decodeStateReply(*answer(*host, stateOp, encodeStateRequest()));
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->running);
    EXPECT_EQ(state->flows, 0) << "a dropped flow is not open";
}

// Each case breaks one rule: an op field that disagrees with the requested op, a flow that is not
// a UUID, a missing socket field, an unknown direction, an appToken that does not parse, a port
// above 65535, a negative or fractional byte count, an event that a report may not carry, a body
// sent under the wrong op, an array body, or an unknown op.
TEST(ControlMessagesTests, MalformedMessagesGetNoAnswer) {
    const std::string flow = "\"flow\":\"" + Uuid::random().text() + "\"";
    struct Case {
        std::string_view op;
        std::string body;
    };
    const std::vector<Case> cases = {
        {newFlowOp,
         "{\"op\":\"report\"," + flow + ",\"socket\":true,\"direction\":\"outbound\",\"protocol\":\"tcp\"}"},
        {newFlowOp, "{\"op\":\"newFlow\",\"flow\":\"nope\",\"socket\":true,\"direction\":\"outbound\","
                    "\"protocol\":\"tcp\"}"},
        {newFlowOp, "{\"op\":\"newFlow\"," + flow + ",\"direction\":\"outbound\",\"protocol\":\"tcp\"}"},
        {newFlowOp,
         "{\"op\":\"newFlow\"," + flow + ",\"socket\":true,\"direction\":\"sideways\",\"protocol\":\"tcp\"}"},
        {newFlowOp,
         "{\"op\":\"newFlow\"," + flow +
             ",\"appToken\":\"***\",\"socket\":true,\"direction\":\"outbound\",\"protocol\":\"tcp\"}"},
        {newFlowOp,
         "{\"op\":\"newFlow\"," + flow +
             ",\"socket\":true,\"remotePort\":65536,\"direction\":\"outbound\",\"protocol\":\"tcp\"}"},
        {reportOp, "{\"op\":\"report\"," + flow + ",\"event\":\"statistics\",\"bytesIn\":-1,\"bytesOut\":0}"},
        {reportOp, "{\"op\":\"report\"," + flow + ",\"event\":\"newFlow\",\"bytesIn\":1,\"bytesOut\":0}"},
        {reportOp,
         "{\"op\":\"report\"," + flow + ",\"event\":\"statistics\",\"bytesIn\":1.5,\"bytesOut\":0}"},
        {eventsOp, "{\"op\":\"state\"}"},
        {stateOp, "[]"},
        {"shutdown", "{\"op\":\"shutdown\"}"},
    };
    // This host is never started, so the refusals come from parsing alone, not from the filter's
    // state.
    auto host = FilterHost::create([] { return std::make_shared<EchoProvider>(); });
    for (const auto& c : cases) {
        EXPECT_FALSE(answer(*host, c.op, c.body)) << c.body;
    }
    // 5e0 is accepted as the whole number 5, unlike 1.5, so byte counts are judged by value, not
    // by how they are written.
    EXPECT_EQ(
        answer(*host, reportOp,
               "{\"op\":\"report\"," + flow + ",\"event\":\"flowClosed\",\"bytesIn\":5e0,\"bytesOut\":0}"),
        R"({"ok":true})");
}

TEST(ControlMessagesTests, EventsReplyListsChangesOnce) {
    const auto text =
        R"({"events":[{"flow":"6F1D5B0C-3C0A-4B7E-9A43-2D7C1F5E8A90","kind":"update","verdict":"drop"}]})";
    const auto decoded = decodeEventsReply(text);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->events.size(), 1u);
    EXPECT_EQ(decoded->events[0].kind, VerdictChange::Kind::update);
    EXPECT_TRUE(decoded->events[0].drop);
    // A single flow that is not a UUID makes the whole reply fail to decode.
    EXPECT_FALSE(decodeEventsReply(R"({"events":[{"flow":"x","kind":"update","verdict":"drop"}]})"));
}

} // namespace
} // namespace halvern::netfilter::control
