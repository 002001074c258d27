/*
 * Decodes and encodes TrafficAccountingEvent by hand, using the same seven keys as the field list
 * in the header; timestamp, bundleIdentifier, inbound and outbound are required and the other
 * three are optional.
 */
#include "shared/records/TrafficAccountingEvent.h"

namespace halvern::json {

TrafficAccountingEvent Coding<TrafficAccountingEvent>::decode(const Value& value) {
    const ObjectReader reader(value);
    // Aggregate initialisation is positional, so these reads must stay in the struct's member
    // order.
    return TrafficAccountingEvent{
        reader.required<double>("timestamp"),
        reader.required<std::string>("bundleIdentifier"),
        reader.required<std::int64_t>("inbound"),
        reader.required<std::int64_t>("outbound"),
        reader.optional<TrafficSourceEvidence>("source"),
        reader.optional<TrafficConnectionContext>("connection"),
        reader.optional<double>("firstTimestamp"),
    };
}

// Writes the same keys that decode reads, so an event that is encoded decodes back to an equal
// event.
void Coding<TrafficAccountingEvent>::encode(Writer& writer, const TrafficAccountingEvent& event) {
    writer.beginObject();
    writer.field("timestamp", event.timestamp);
    writer.field("bundleIdentifier", event.bundleIdentifier);
    writer.field("inbound", event.inbound);
    writer.field("outbound", event.outbound);
    writer.field("source", event.source);
    writer.field("connection", event.connection);
    writer.field("firstTimestamp", event.firstTimestamp);
    writer.endObject();
}

} // namespace halvern::json
