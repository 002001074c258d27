#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"
#include "shared/records/TrafficDetailTotals.h"
#include "shared/records/TrafficNetworkScope.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Receives the entries of a ledger file as they are read.
class TrafficLedgerEntrySink {
public:
    virtual ~TrafficLedgerEntrySink() = default;
    // Forget every entry received so far: a later `entries` member replaces an earlier one.
    virtual void restart() = 0;
    virtual void entry(const TrafficLedgerEntry& entry) = 0;
    // An entry whose key but for its minute (identifier, source, network and scope) is that of every
    // other entry given the same number: a sink may look that key up once.
    virtual void repeatedEntry(const TrafficLedgerEntry& entry, std::size_t key) { this->entry(entry); }
    // A member of the document besides its version and entries, with its value's JSON text.
    virtual void member(std::string_view name, std::string_view value) {}
};

// Reads a ledger file's text (a TrafficLedgerDocument), handing each entry to the sink in file
// order. False when the text does not decode as a whole; what the sink received is then void.
// TrafficLedgerDocumentReader reads the same from a file piece by piece.
bool readLedgerDocument(std::string_view text, TrafficLedgerEntrySink& sink);

} // namespace halvern

namespace halvern::json {

// The counts come first, in the order the ledger file is written in.
template <>
struct Coding<TrafficLedgerEntry> : RecordCoding<TrafficLedgerEntry> {
    static constexpr auto fields =
        json::fields(required("minuteStart", &TrafficLedgerEntry::minuteStart),
                     required("totals", &TrafficLedgerEntry::totals),
                     required("bundleIdentifier", &TrafficLedgerEntry::bundleIdentifier),
                     optional("source", &TrafficLedgerEntry::source),
                     optional("networkID", &TrafficLedgerEntry::networkID),
                     optional("networkScope", &TrafficLedgerEntry::networkScope));
};

template <>
struct Coding<TrafficLedgerDocument> : RecordCoding<TrafficLedgerDocument> {
    static constexpr auto fields =
        json::fields(required("schemaVersion", &TrafficLedgerDocument::schemaVersion),
                     required("entries", &TrafficLedgerDocument::entries));
};

} // namespace halvern::json
