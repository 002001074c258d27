/*
 * JSON encoding and decoding of the control messages for both ends. The driver encodes requests
 * and decodes replies. The host's answer decodes a request, calls the FilterHost, and encodes the
 * reply. The private helpers signal a bad message by throwing DecodingFailure. decodeText and
 * encodeText turn that, or any other std::exception, into an empty optional, so the public
 * decoders and encoders report failure as nothing. Member names written by each encoder must match
 * those read by its decoder on the other end.
 */
#include "platform/netfilter/ControlMessages.h"

#include "foundation/Base64.h"

namespace halvern::netfilter::control {
namespace {

using json::DecodingFailure;
using json::ObjectReader;
using json::Writer;

// The message's "op" must be `op`.
void expectOp(const ObjectReader& reader, std::string_view op) {
    // A mismatched op throws, which decodeText turns into nothing.
    if (reader.required<std::string>("op") != op) {
        throw DecodingFailure{};
    }
}

// An absent member means no token; one present but not Base64 fails the whole message rather than
// being dropped quietly.
std::optional<std::vector<std::uint8_t>> tokenMember(const ObjectReader& reader, std::string_view name) {
    const auto text = reader.optional<std::string>(name);
    if (!text) {
        return std::nullopt;
    }
    auto bytes = base64::decode(*text);
    if (!bytes) {
        throw DecodingFailure{};
    }
    return bytes;
}

// Counts are cumulative byte totals, so a negative one fails the message; a report with bytesIn -1
// decodes to nothing.
std::int64_t countMember(const ObjectReader& reader, std::string_view name) {
    const auto count = reader.required<std::int64_t>(name);
    if (count < 0) {
        throw DecodingFailure{};
    }
    return count;
}

// Runs the decoder on a reader over the text; any failure becomes nothing.
template <typename T, typename Decode>
std::optional<T> decodeText(std::string_view text, Decode decode) {
    try {
        return decode(ObjectReader(text));
    } catch (const DecodingFailure&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Writes one object through encode and returns its text, or nothing if writing threw.
template <typename Encode>
std::optional<std::string> encodeText(Encode encode) {
    try {
        Writer writer;
        encode(writer);
        return writer.take();
    } catch (const json::EncodingFailure&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Gives a request with only its op, as {"op":"events"} for eventsOp.
std::string bareRequest(std::string_view op) {
    Writer writer;
    writer.beginObject();
    writer.key("op");
    writer.string(op);
    writer.endObject();
    return writer.take();
}

// False when the body is not an object whose op is `op`.
bool isBareRequest(std::string_view body, std::string_view op) {
    return decodeText<bool>(body,
                            [&](const ObjectReader& reader) {
                                expectOp(reader, op);
                                return true;
                            })
        .value_or(false);
}

// Written under "reportFrequency", the key decodeVerdictReply reads.
std::string encodeVerdict(const NewFlowVerdict& verdict) {
    Writer writer;
    writer.beginObject();
    writer.key("verdict");
    writer.string(toText(verdict.kind));
    writer.key("shouldReport");
    writer.boolean(verdict.shouldReport);
    writer.key("reportFrequency");
    writer.integer(static_cast<std::int64_t>(verdict.statisticsReportFrequency));
    writer.endObject();
    return writer.take();
}

// Each change is written with "flow", "kind" and "verdict", the drop flag as "drop" or "allow",
// which is all decodeEventsReply accepts.
std::string encodeEvents(const std::vector<VerdictChange>& events) {
    Writer writer;
    writer.beginObject();
    writer.key("events");
    writer.beginArray();
    for (const auto& change : events) {
        writer.beginObject();
        writer.key("flow");
        writer.string(change.flow.text());
        writer.key("kind");
        writer.string(toText(change.kind));
        writer.key("verdict");
        writer.string(change.drop ? "drop" : "allow");
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
    return writer.take();
}

// The count is written unsigned and read back by decodeStateReply as a signed 64-bit value.
std::string encodeState(bool running, std::size_t flows) {
    Writer writer;
    writer.beginObject();
    writer.key("running");
    writer.boolean(running);
    writer.key("flows");
    writer.unsignedInteger(flows);
    writer.endObject();
    return writer.take();
}

} // namespace

FlowRef NewFlowMessage::makeFlow() const {
    std::shared_ptr<Flow> made;
    if (socket) {
        auto socketFlow = std::make_shared<SocketFlow>();
        if (remoteAddress) {
            socketFlow->remoteEndpoint = HostEndpoint{*remoteAddress, std::to_string(remotePort.value_or(0))};
        }
        if (localAddress) {
            socketFlow->localEndpoint = HostEndpoint{*localAddress, std::to_string(localPort.value_or(0))};
        }
        socketFlow->remoteHostname = remoteHostname;
        socketFlow->socketProtocol = protocol;
        made = std::move(socketFlow);
    } else {
        made = std::make_shared<Flow>();
    }
    made->identifier = flow;
    made->sourceAppAuditToken = appToken;
    made->sourceProcessAuditToken = processToken;
    made->direction = direction;
    return made;
}

// Tokens go out as Base64 and ports only when present; the member names are those decodeNewFlow
// reads.
std::optional<std::string> encode(const NewFlowMessage& message) {
    return encodeText([&](Writer& writer) {
        writer.beginObject();
        writer.key("op");
        writer.string(newFlowOp);
        writer.key("flow");
        writer.string(message.flow.text());
        if (message.appToken) {
            writer.key("appToken");
            writer.string(base64::encode(*message.appToken));
        }
        if (message.processToken) {
            writer.key("processToken");
            writer.string(base64::encode(*message.processToken));
        }
        writer.key("socket");
        writer.boolean(message.socket);
        writer.field("remoteHostname", message.remoteHostname);
        writer.field("remoteAddress", message.remoteAddress);
        if (message.remotePort) {
            writer.key("remotePort");
            writer.integer(*message.remotePort);
        }
        writer.field("localAddress", message.localAddress);
        if (message.localPort) {
            writer.key("localPort");
            writer.integer(*message.localPort);
        }
        writer.key("direction");
        writer.string(toText(message.direction));
        writer.key("protocol");
        writer.string(toText(message.protocol));
        writer.endObject();
    });
}

std::optional<std::string> encode(const ReportMessage& message) {
    return encodeText([&](Writer& writer) {
        writer.beginObject();
        writer.key("op");
        writer.string(reportOp);
        writer.key("flow");
        writer.string(message.flow.text());
        writer.key("event");
        // Any event other than flowClosed is written as statistics, the two words decodeReport
        // accepts.
        writer.string(message.event == ReportEvent::flowClosed ? "flowClosed" : "statistics");
        writer.key("bytesIn");
        writer.integer(message.bytesIn);
        writer.key("bytesOut");
        writer.integer(message.bytesOut);
        writer.endObject();
    });
}

std::string encodeEventsRequest() {
    return bareRequest(eventsOp);
}
std::string encodeStateRequest() {
    return bareRequest(stateOp);
}

// Fails when the op is not newFlow, a token is not Base64, or direction or protocol is not a known
// word.
std::optional<NewFlowMessage> decodeNewFlow(std::string_view text) {
    return decodeText<NewFlowMessage>(text, [](const ObjectReader& reader) {
        expectOp(reader, newFlowOp);
        NewFlowMessage message;
        message.flow = reader.required<Uuid>("flow");
        message.appToken = tokenMember(reader, "appToken");
        message.processToken = tokenMember(reader, "processToken");
        message.socket = reader.required<bool>("socket");
        message.remoteHostname = reader.optional<std::string>("remoteHostname");
        message.remoteAddress = reader.optional<std::string>("remoteAddress");
        // Ports are read as 16-bit values.
        message.remotePort = reader.optional<std::uint16_t>("remotePort");
        message.localAddress = reader.optional<std::string>("localAddress");
        message.localPort = reader.optional<std::uint16_t>("localPort");
        const auto direction = trafficDirectionFromText(reader.required<std::string>("direction"));
        const auto protocol = socketProtocolFromText(reader.required<std::string>("protocol"));
        // Both words are looked up before either is checked, and either unknown fails the message.
        if (!direction || !protocol) {
            throw DecodingFailure{};
        }
        message.direction = *direction;
        message.protocol = *protocol;
        return message;
    });
}

std::optional<ReportMessage> decodeReport(std::string_view text) {
    return decodeText<ReportMessage>(text, [](const ObjectReader& reader) {
        expectOp(reader, reportOp);
        ReportMessage message;
        message.flow = reader.required<Uuid>("flow");
        const auto event = reader.required<std::string>("event");
        if (event == "statistics") {
            message.event = ReportEvent::statistics;
        } else if (event == "flowClosed") {
            message.event = ReportEvent::flowClosed;
        } else {
            throw DecodingFailure{};
        }
        message.bytesIn = countMember(reader, "bytesIn");
        message.bytesOut = countMember(reader, "bytesOut");
        return message;
    });
}

// Replies carry no op, so none is checked here.
std::optional<VerdictReply> decodeVerdictReply(std::string_view text) {
    return decodeText<VerdictReply>(text, [](const ObjectReader& reader) {
        const auto kind = newFlowVerdictKindFromText(reader.required<std::string>("verdict"));
        if (!kind) {
            throw DecodingFailure{};
        }
        VerdictReply reply;
        reply.verdict = *kind;
        reply.shouldReport = reader.required<bool>("shouldReport");
        // Taken as written, with no range check.
        reply.reportFrequency = reader.required<std::int64_t>("reportFrequency");
        return reply;
    });
}

bool decodeOkReply(std::string_view text) {
    // False both for a reply that does not parse and for one whose "ok" is false.
    return decodeText<bool>(text, [](const ObjectReader& reader) { return reader.required<bool>("ok"); })
        .value_or(false);
}

std::optional<EventsReply> decodeEventsReply(std::string_view text) {
    return decodeText<EventsReply>(text, [](const ObjectReader& reader) {
        EventsReply reply;
        // One bad entry fails the whole reply; no partial list is returned.
        for (const auto& change : reader.required<std::vector<ObjectReader>>("events")) {
            VerdictChange decoded;
            decoded.flow = change.required<Uuid>("flow");
            const auto kind = change.required<std::string>("kind");
            const auto verdict = change.required<std::string>("verdict");
            if ((kind != "resume" && kind != "update") || (verdict != "allow" && verdict != "drop")) {
                throw DecodingFailure{};
            }
            // After the check above, kind is either "update" or "resume".
            decoded.kind = kind == "update" ? VerdictChange::Kind::update : VerdictChange::Kind::resume;
            decoded.drop = verdict == "drop";
            reply.events.push_back(decoded);
        }
        return reply;
    });
}

std::optional<StateReply> decodeStateReply(std::string_view text) {
    return decodeText<StateReply>(text, [](const ObjectReader& reader) {
        StateReply reply;
        reply.running = reader.required<bool>("running");
        reply.flows = reader.required<std::int64_t>("flows");
        return reply;
    });
}

// Picks the handler by selector; the body must then be that op's own message. An unknown selector,
// or a body that fails to decode, yields nothing.
std::optional<std::string> answer(FilterHost& host, std::string_view op, std::string_view body) {
    if (op == newFlowOp) {
        const auto message = decodeNewFlow(body);
        if (!message) {
            return std::nullopt;
        }
        // The verdict comes from the host's decision on the flow built from the message.
        return encodeVerdict(host.newFlow(message->makeFlow()));
    }
    if (op == reportOp) {
        const auto message = decodeReport(body);
        if (!message) {
            return std::nullopt;
        }
        host.report(message->flow, message->event, message->bytesIn, message->bytesOut);
        // The fixed reply that decodeOkReply reads as true.
        return std::string(R"({"ok":true})");
    }
    if (op == eventsOp) {
        if (!isBareRequest(body, eventsOp)) {
            return std::nullopt;
        }
        // Only a bare request with a matching op reaches the host.
        return encodeEvents(host.takeEvents());
    }
    if (op == stateOp) {
        if (!isBareRequest(body, stateOp)) {
            return std::nullopt;
        }
        return encodeState(host.isRunning(), host.flowCount());
    }
    return std::nullopt;
}

} // namespace halvern::netfilter::control
