#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"
#include "shared/records/TrafficConnectionContext.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <cstdint>
#include <optional>
#include <string>

namespace halvern {

// Bytes newly counted for one traffic identifier, source and connection. A batch travels as a
// JSON array of events.
struct TrafficAccountingEvent {
    // Seconds since 1970.
    double timestamp = 0;
    std::string bundleIdentifier;
    std::int64_t inbound = 0;
    std::int64_t outbound = 0;
    std::optional<TrafficSourceEvidence> source;
    // Events without a connection reach the ledger but make no detail record.
    std::optional<TrafficConnectionContext> connection;
    // When the flow's first bytes were counted; absent means the same as timestamp.
    std::optional<double> firstTimestamp;

    auto fields() const {
        return std::tie(timestamp, bundleIdentifier, inbound, outbound, source, connection, firstTimestamp);
    }
    friend bool operator==(const TrafficAccountingEvent& a, const TrafficAccountingEvent& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficAccountingEvent> : RecordCoding<TrafficAccountingEvent> {
    static constexpr auto fields =
        json::fields(required("timestamp", &TrafficAccountingEvent::timestamp),
                     required("bundleIdentifier", &TrafficAccountingEvent::bundleIdentifier),
                     required("inbound", &TrafficAccountingEvent::inbound),
                     required("outbound", &TrafficAccountingEvent::outbound),
                     optional("source", &TrafficAccountingEvent::source),
                     optional("connection", &TrafficAccountingEvent::connection),
                     optional("firstTimestamp", &TrafficAccountingEvent::firstTimestamp));
};

} // namespace halvern::json
