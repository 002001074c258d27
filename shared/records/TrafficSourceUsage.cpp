#include "shared/records/TrafficSourceUsage.h"

#include "shared/foundation/Saturating.h"

#include <unordered_map>

namespace halvern {

std::vector<TrafficSourceUsage> TrafficSourceUsage::merged(const std::vector<TrafficSourceUsage>& rows) {
    std::vector<TrafficSourceUsage> result;
    std::unordered_map<Key, std::size_t> positions;
    positions.reserve(rows.size());
    for (const auto& row : rows) {
        const auto [found, inserted] = positions.try_emplace(row.key(), result.size());
        if (inserted) {
            result.push_back(row);
            continue;
        }
        // The stored row keeps its own identifier and source.
        auto& stored = result[found->second];
        stored.inbound = saturatingAdd(stored.inbound, row.inbound);
        stored.outbound = saturatingAdd(stored.outbound, row.outbound);
    }
    return result;
}

} // namespace halvern

namespace halvern::json {

TrafficSourceUsage Coding<TrafficSourceUsage>::decode(const Value& value) {
    const ObjectReader reader(value);
    return TrafficSourceUsage{
        reader.required<std::string>("bundleIdentifier"),
        reader.required<std::int64_t>("inbound"),
        reader.required<std::int64_t>("outbound"),
        reader.optional<TrafficSourceEvidence>("source"),
    };
}

void Coding<TrafficSourceUsage>::encode(Writer& writer, const TrafficSourceUsage& row) {
    writer.beginObject();
    writer.field("bundleIdentifier", row.bundleIdentifier);
    writer.field("inbound", row.inbound);
    writer.field("outbound", row.outbound);
    writer.field("source", row.source);
    writer.endObject();
}

} // namespace halvern::json
