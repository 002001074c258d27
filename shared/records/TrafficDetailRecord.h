#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"
#include "shared/records/TrafficConnectionContext.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <cstdint>
#include <optional>
#include <string>

namespace halvern {

// The identity of a detail record: one record exists per key. Never coded.
struct TrafficDetailKey {
    std::int64_t minuteStart = 0;
    std::string bundleIdentifier;
    std::optional<TrafficSourceEvidence> source;
    TrafficConnectionContext connection;

    auto fields() const { return std::tie(minuteStart, bundleIdentifier, source, connection); }
    friend bool operator==(const TrafficDetailKey& a, const TrafficDetailKey& b) { return sameFields(a, b); }
};

// The bytes of one connection of one traffic identifier in one minute.
struct TrafficDetailRecord {
    // Seconds since 1970, a multiple of 60.
    std::int64_t minuteStart = 0;
    std::string bundleIdentifier;
    std::optional<TrafficSourceEvidence> source;
    // Its hostname is a normalised host name or absent.
    TrafficConnectionContext connection;
    std::int64_t inbound = 0;
    std::int64_t outbound = 0;
    // Seconds since 1970 of the latest event counted into the record.
    double lastActivity = 0;

    TrafficDetailKey key() const {
        return TrafficDetailKey{minuteStart, bundleIdentifier, source, connection};
    }

    // Adds counts (saturating at the limits of signed 64-bit) and keeps the later activity.
    void count(std::int64_t moreInbound, std::int64_t moreOutbound, double activity);

    auto fields() const {
        return std::tie(minuteStart, bundleIdentifier, source, connection, inbound, outbound, lastActivity);
    }
    friend bool operator==(const TrafficDetailRecord& a, const TrafficDetailRecord& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficDetailRecord> : RecordCoding<TrafficDetailRecord> {
    static constexpr auto fields =
        json::fields(required("minuteStart", &TrafficDetailRecord::minuteStart),
                     required("bundleIdentifier", &TrafficDetailRecord::bundleIdentifier),
                     optional("source", &TrafficDetailRecord::source),
                     required("connection", &TrafficDetailRecord::connection),
                     required("inbound", &TrafficDetailRecord::inbound),
                     required("outbound", &TrafficDetailRecord::outbound),
                     required("lastActivity", &TrafficDetailRecord::lastActivity));
};

} // namespace halvern::json
