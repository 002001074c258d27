#include "shared/records/TrafficDetailRecord.h"

#include "shared/foundation/Saturating.h"

namespace halvern {

void TrafficDetailRecord::count(std::int64_t moreInbound, std::int64_t moreOutbound, double activity) {
    inbound = saturatingAdd(inbound, moreInbound);
    outbound = saturatingAdd(outbound, moreOutbound);
    if (activity > lastActivity) {
        lastActivity = activity;
    }
}

} // namespace halvern

namespace halvern::json {

TrafficDetailRecord Coding<TrafficDetailRecord>::decode(const Value& value) {
    const ObjectReader reader(value);
    return TrafficDetailRecord{
        reader.required<std::int64_t>("minuteStart"),
        reader.required<std::string>("bundleIdentifier"),
        reader.optional<TrafficSourceEvidence>("source"),
        reader.required<TrafficConnectionContext>("connection"),
        reader.required<std::int64_t>("inbound"),
        reader.required<std::int64_t>("outbound"),
        reader.required<double>("lastActivity"),
    };
}

void Coding<TrafficDetailRecord>::encode(Writer& writer, const TrafficDetailRecord& record) {
    writer.beginObject();
    writer.field("minuteStart", record.minuteStart);
    writer.field("bundleIdentifier", record.bundleIdentifier);
    writer.field("source", record.source);
    writer.field("connection", record.connection);
    writer.field("inbound", record.inbound);
    writer.field("outbound", record.outbound);
    writer.field("lastActivity", record.lastActivity);
    writer.endObject();
}

} // namespace halvern::json
