#include "helper/daemon/TrafficLedgerEntry.h"

namespace halvern::json {

TrafficLedgerEntry Coding<TrafficLedgerEntry>::decode(const Value& value) {
    const ObjectReader reader(value);
    return TrafficLedgerEntry{
        reader.required<std::int64_t>("minuteStart"), reader.required<std::string>("bundleIdentifier"),
        reader.required<TrafficByteTotals>("totals"), reader.optional<TrafficSourceEvidence>("source"),
        reader.optional<std::string>("networkID"),    reader.optional<TrafficNetworkScope>("networkScope"),
    };
}

void Coding<TrafficLedgerEntry>::encode(Writer& writer, const TrafficLedgerEntry& entry) {
    writer.beginObject();
    writer.field("minuteStart", entry.minuteStart);
    writer.field("totals", entry.totals);
    writer.field("bundleIdentifier", entry.bundleIdentifier);
    writer.field("source", entry.source);
    writer.field("networkID", entry.networkID);
    writer.field("networkScope", entry.networkScope);
    writer.endObject();
}

TrafficLedgerDocument Coding<TrafficLedgerDocument>::decode(const Value& value) {
    const ObjectReader reader(value);
    return TrafficLedgerDocument{
        reader.required<std::int64_t>("schemaVersion"),
        reader.required<std::vector<TrafficLedgerEntry>>("entries"),
    };
}

void Coding<TrafficLedgerDocument>::encode(Writer& writer, const TrafficLedgerDocument& document) {
    writer.beginObject();
    writer.field("schemaVersion", document.schemaVersion);
    writer.field("entries", document.entries);
    writer.endObject();
}

} // namespace halvern::json
