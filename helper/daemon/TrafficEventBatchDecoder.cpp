/*
 * Decodes a JSON array of traffic events, reading each distinct source evidence value only once
 * per batch. Each element is first offered to the compact event reader. When that declines,
 * eventFields is read through a BatchReader, whose source member is routed back to decodeSource. A
 * source seen before is recognised by hashing the first 64 bytes of the remaining input and
 * confirming a full prefix match, so a repeat is skipped instead of decoded again. Events keep
 * only a source number, resolved through source or accountingEvent, and the per-batch tables hold
 * views into the batch text.
 */
#include "helper/daemon/TrafficEventBatchDecoder.h"

#include "helper/daemon/CompactEventReader.h"
#include "helper/daemon/KeyHashing.h"

#include <exception>
#include <tuple>
#include <utility>

namespace halvern {
namespace {

using Event = TrafficEventBatchDecoder::Event;

// A reader that knows the decoder it reads for, so that the source coding below reaches it.
struct BatchReader : json::Reader {
    BatchReader(std::string_view text, TrafficEventBatchDecoder& decoder)
        : json::Reader(text), decoder(decoder) {}
    TrafficEventBatchDecoder& decoder;
};

// Used only with a BatchReader.
struct SourceNumberCoding {
    // The cast holds because eventFields, the only table using this coding, is read only through
    // the BatchReader made in decode.
    static bool decode(json::Reader& reader, std::uint32_t& number) {
        return static_cast<BatchReader&>(reader).decoder.decodeSource(reader, number);
    }
};

// The table of fields of a TrafficAccountingEvent, but for the coding of its source.
constexpr auto eventFields =
    json::fields(json::required("timestamp", &Event::timestamp),
                 json::required("bundleIdentifier", &Event::bundleIdentifier),
                 json::required("inbound", &Event::inbound), json::required("outbound", &Event::outbound),
                 json::optional<SourceNumberCoding>("source", &Event::source),
                 json::optional("connection", &Event::connection),
                 json::optional("firstTimestamp", &Event::firstTimestamp));

// Compares member names position by position, so both tables must list the same members in the
// same order. Tables of different lengths compare unequal without the fold being instantiated.
template <typename A, typename B>
constexpr bool sameNames(const A& a, const B& b) {
    if constexpr (std::tuple_size_v<A> != std::tuple_size_v<B>) {
        return false;
    } else {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return ((std::get<I>(a).name == std::get<I>(b).name) && ...);
        }
        (std::make_index_sequence<std::tuple_size_v<A>>{});
    }
}
static_assert(sameNames(eventFields, json::Coding<TrafficAccountingEvent>::fields),
              "the batch decoder reads the members an event's coding lists");

// Texts with the same opening are told apart by comparing them whole.
constexpr std::size_t openingBytes = 64;

// Only the first 64 bytes are hashed, so texts sharing an opening collide and knownSource compares
// them in full.
std::uint64_t openingHash(std::string_view text) {
    return keyhashing::bytes(text.substr(0, openingBytes));
}

} // namespace

std::optional<std::uint32_t> TrafficEventBatchDecoder::knownSource(std::string_view text) const {
    // The input is the unread rest of the batch, so a stored text, being a whole JSON value,
    // matches as a prefix followed by whatever comes after it.
    return sourcesByOpening.find(openingHash(text),
                                 [&](std::uint32_t number) { return text.starts_with(sourceTexts[number]); });
}

bool TrafficEventBatchDecoder::decodeSource(json::Reader& reader, std::uint32_t& number) {
    // A text met before in the batch decodes as it did then.
    if (const auto known = knownSource(reader.remaining())) {
        reader.skipKnownValue(sourceTexts[*known]);
        number = *known;
        return true;
    }
    std::string_view text;
    if (!reader.captureValue(text)) {
        return false;
    }
    // The captured value is decoded on its own reader and must be consumed entirely, or the source
    // member fails.
    json::Reader value(text);
    TrafficSourceEvidence evidence;
    if (!json::Coding<TrafficSourceEvidence>::decode(value, evidence) || !value.finish()) {
        return false;
    }
    number = static_cast<std::uint32_t>(sourceTexts.size());
    sourceTexts.push_back(text);
    sources.emplace_back(std::move(evidence));
    // A text shorter than the opening is never recognised: it is read each time.
    sourcesByOpening.insert(openingHash(text), number);
    return true;
}

bool TrafficEventBatchDecoder::decode(std::string_view batch, std::vector<Event>& events) {
    // Stored texts are views into the previous batch, so the tables are emptied before any lookup.
    sourceTexts.clear();
    sources.clear();
    sourcesByOpening.removeAll();
    try {
        BatchReader reader(batch, *this);
        if (reader.peek() != json::Reader::Kind::array) {
            return false;
        }
        reader.beginArray();
        std::size_t count = 0;
        bool first = true;
        while (reader.nextElement(first)) {
            // Existing events are overwritten in place so their storage is reused, and the vector
            // grows only past its old length. resize then drops leftovers from a longer earlier
            // batch.
            if (count == events.size()) {
                events.emplace_back();
            }
            auto& event = events[count++];
            const auto rest = reader.remaining();
            if (const auto length = compactevents::CompactEventReader(rest, *this).read(event)) {
                // The compact reader reports how many bytes the event took, and exactly those
                // bytes are skipped on the main reader.
                reader.skipKnownValue(rest.substr(0, *length));
            } else if (!json::record::decode(reader, event, eventFields)) {
                return false;
            }
        }
        events.resize(count);
        return reader.finish();
    } catch (const json::DecodingFailure&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

const std::optional<TrafficSourceEvidence>& TrafficEventBatchDecoder::source(const Event& event) const {
    // Events without a source share one static empty value, so the returned reference stays valid.
    static const std::optional<TrafficSourceEvidence> none;
    return event.source ? sources[*event.source] : none;
}

TrafficAccountingEvent TrafficEventBatchDecoder::accountingEvent(const Event& event) const {
    return TrafficAccountingEvent{event.timestamp,     event.bundleIdentifier, event.inbound,
                                  event.outbound,      source(event),          event.connection,
                                  event.firstTimestamp};
}

} // namespace halvern
