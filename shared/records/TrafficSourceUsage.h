#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

// Bytes of one traffic identifier through one attribution source over a query window.
struct TrafficSourceUsage {
    std::string bundleIdentifier;
    std::int64_t inbound = 0;
    std::int64_t outbound = 0;
    // Absent for traffic recorded without evidence.
    std::optional<TrafficSourceEvidence> source;

    // The grouping key of merged(); never coded.
    struct Key {
        std::string identifier;
        std::optional<TrafficSourceEvidence> source;

        auto fields() const { return std::tie(identifier, source); }
        friend bool operator==(const Key& a, const Key& b) { return sameFields(a, b); }
    };

    Key key() const { return Key{bundleIdentifier, source}; }

    // One row per identifier and source, with the sums of their counts (saturating at the limits
    // of signed 64-bit). Rows come out in the order of each key's first row in the input.
    static std::vector<TrafficSourceUsage> merged(const std::vector<TrafficSourceUsage>& rows);

    auto fields() const { return std::tie(bundleIdentifier, inbound, outbound, source); }
    friend bool operator==(const TrafficSourceUsage& a, const TrafficSourceUsage& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficSourceUsage> : RecordCoding<TrafficSourceUsage> {
    static constexpr auto fields = json::fields(
        required("bundleIdentifier", &TrafficSourceUsage::bundleIdentifier),
        required("inbound", &TrafficSourceUsage::inbound),
        required("outbound", &TrafficSourceUsage::outbound), optional("source", &TrafficSourceUsage::source));
};

} // namespace halvern::json
