#pragma once

#include "shared/foundation/Json.h"
#include "shared/foundation/Record.h"
#include "shared/records/TrafficDetailTotals.h"
#include "shared/records/TrafficNetworkScope.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

// The identity of one ledger row.
struct TrafficLedgerKey {
    // Seconds since 1970; recording makes it a multiple of 60.
    std::int64_t minuteStart = 0;
    std::string bundleIdentifier;
    std::optional<TrafficSourceEvidence> source;
    // The network the bytes flowed on, as a canonical upper-case UUID text.
    std::optional<std::string> networkID;
    // Absent when the event carried no connection.
    std::optional<TrafficNetworkScope> networkScope;

    auto fields() const { return std::tie(minuteStart, bundleIdentifier, source, networkID, networkScope); }
    friend bool operator==(const TrafficLedgerKey& a, const TrafficLedgerKey& b) { return sameFields(a, b); }
};

// One ledger row: the bytes of one key.
struct TrafficLedgerEntry {
    std::int64_t minuteStart = 0;
    std::string bundleIdentifier;
    TrafficByteTotals totals;
    std::optional<TrafficSourceEvidence> source;
    std::optional<std::string> networkID;
    std::optional<TrafficNetworkScope> networkScope;

    TrafficLedgerKey key() const {
        return TrafficLedgerKey{minuteStart, bundleIdentifier, source, networkID, networkScope};
    }

    auto fields() const {
        return std::tie(minuteStart, bundleIdentifier, totals, source, networkID, networkScope);
    }
    friend bool operator==(const TrafficLedgerEntry& a, const TrafficLedgerEntry& b) {
        return sameFields(a, b);
    }
};

// The ledger file as a document. Readers take the entries whatever the version says.
struct TrafficLedgerDocument {
    static constexpr std::int64_t currentSchemaVersion = 2;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::vector<TrafficLedgerEntry> entries;

    auto fields() const { return std::tie(schemaVersion, entries); }
    friend bool operator==(const TrafficLedgerDocument& a, const TrafficLedgerDocument& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficLedgerEntry> {
    static TrafficLedgerEntry decode(const Value& value);
    static void encode(Writer& writer, const TrafficLedgerEntry& entry);
};

template <>
struct Coding<TrafficLedgerDocument> {
    static TrafficLedgerDocument decode(const Value& value);
    static void encode(Writer& writer, const TrafficLedgerDocument& document);
};

} // namespace halvern::json
