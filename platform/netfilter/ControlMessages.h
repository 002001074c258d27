#pragma once

#include "platform/netfilter/FilterHost.h"
#include "foundation/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The messages of the filter's control socket. Each is a call whose selector is the message's "op" and
// whose one argument is a data value holding the JSON object; the reply is a data value holding the JSON
// reply. Tokens are standard Base64, flows their UUID text.
namespace halvern::netfilter::control {

// The socket is the service of this name in the runtime folder.
inline constexpr const char* serviceName = "com.tovesmark.halvern.Proxy.control";

inline constexpr std::string_view newFlowOp = "newFlow";
inline constexpr std::string_view reportOp = "report";
inline constexpr std::string_view eventsOp = "events";
inline constexpr std::string_view stateOp = "state";

// {"op":"newFlow",...}: a flow the driver opens.
struct NewFlowMessage {
    Uuid flow;
    std::optional<std::vector<std::uint8_t>> appToken;
    std::optional<std::vector<std::uint8_t>> processToken;
    bool socket = true;
    std::optional<std::string> remoteHostname;
    std::optional<std::string> remoteAddress;
    std::optional<std::uint16_t> remotePort;
    std::optional<std::string> localAddress;
    std::optional<std::uint16_t> localPort;
    TrafficDirection direction = TrafficDirection::outbound;
    SocketProtocol protocol = SocketProtocol::tcp;

    // The flow as the system hands it to a provider.
    FlowRef makeFlow() const;
};

// The reply to newFlow.
struct VerdictReply {
    NewFlowVerdict::Kind verdict = NewFlowVerdict::Kind::allow;
    bool shouldReport = false;
    std::int64_t reportFrequency = 0;
};

// {"op":"report",...}: cumulative counts of a flow; a flowClosed report ends it.
struct ReportMessage {
    Uuid flow;
    ReportEvent event = ReportEvent::statistics; // statistics or flowClosed
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
};

struct EventsReply {
    std::vector<VerdictChange> events;
};

struct StateReply {
    bool running = false;
    std::int64_t flows = 0;
};

// Encoding, for the driver. Nothing when a value cannot be written.
std::optional<std::string> encode(const NewFlowMessage& message);
std::optional<std::string> encode(const ReportMessage& message);
std::string encodeEventsRequest();
std::string encodeStateRequest();

// Decoding of replies, for the driver. Nothing when the text is not such a reply.
std::optional<VerdictReply> decodeVerdictReply(std::string_view text);
bool decodeOkReply(std::string_view text);
std::optional<EventsReply> decodeEventsReply(std::string_view text);
std::optional<StateReply> decodeStateReply(std::string_view text);

// Decoding of requests, for the host. Nothing when the text is not that message (its "op" included).
std::optional<NewFlowMessage> decodeNewFlow(std::string_view text);
std::optional<ReportMessage> decodeReport(std::string_view text);

// Answers one message on the host: the reply's JSON text, or nothing when the selector is unknown or the
// body is not its message.
std::optional<std::string> answer(FilterHost& host, std::string_view op, std::string_view body);

} // namespace halvern::netfilter::control
