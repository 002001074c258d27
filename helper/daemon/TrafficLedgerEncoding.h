#pragma once

#include "helper/daemon/TrafficDetailRecords.h"
#include "foundation/Json.h"
#include "foundation/Record.h"
#include "shared/records/TrafficDetailRecord.h"
#include "shared/records/TrafficDetailTotals.h"
#include "shared/records/TrafficHistoryPolicy.h"
#include "shared/records/TrafficNetworkScope.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvern {

// One row of a ledger minute: the bytes of one key, whose other parts are the ledger's metadata at
// that index.
struct TrafficLedgerRow {
    std::uint32_t metadata = 0;
    TrafficByteTotals totals;
};

// The encoders of one minute of each of the helper's two files. A minute's text is its items,
// separated by commas, exactly as they stand inside the file's array.
struct TrafficLedgerEncoding {
    // The part of a ledger entry that is not a number.
    struct Metadata {
        std::string bundleIdentifier;
        std::optional<TrafficSourceEvidence> source;
        std::optional<std::string> networkID;
        std::optional<TrafficNetworkScope> networkScope;

        auto fields() const { return std::tie(bundleIdentifier, source, networkID, networkScope); }
        friend bool operator==(const Metadata& a, const Metadata& b) { return sameFields(a, b); }
    };

    // The JSON members of the metadata without the enclosing braces.
    static std::string encodeMetadataMembers(const Metadata& metadata);

    // The JSON members of each metadata index of a ledger, as a snapshot of it holds them.
    using EncodedMembers = std::vector<std::shared_ptr<const std::string>>;

    // Appends the entries of one minute of the ledger. Cannot fail: an entry holds no number
    // that JSON cannot carry.
    static void encodeMinute(std::int64_t minute, std::span<const TrafficLedgerRow> rows,
                             const EncodedMembers& members, std::string& out);
    // The exact length encodeMinute appends.
    static std::size_t encodedMinuteLength(std::int64_t minute, std::span<const TrafficLedgerRow> rows,
                                           const EncodedMembers& members);

    // A detail record as the detail records keep it.
    using DetailItem = std::pair<const TrafficDetailRecords::Key*, const TrafficDetailRecords::Counts*>;

    // Appends the detail records of one minute; false when one holds a time that is not finite.
    static bool encodeDetailMinute(const TrafficDetailRecords& records, std::span<const DetailItem> minute,
                                   std::string& out);
};

// The head of the details file: the detail document without its records.
struct TrafficDetailEncodingMetadata {
    std::int64_t schemaVersion = 1;
    TrafficHistoryPolicy policy;
    std::optional<double> domainClearedAt;

    auto fields() const { return std::tie(schemaVersion, policy, domainClearedAt); }
    friend bool operator==(const TrafficDetailEncodingMetadata& a, const TrafficDetailEncodingMetadata& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficDetailEncodingMetadata> : RecordCoding<TrafficDetailEncodingMetadata> {
    static constexpr auto fields =
        json::fields(required("schemaVersion", &TrafficDetailEncodingMetadata::schemaVersion),
                     required("policy", &TrafficDetailEncodingMetadata::policy),
                     optional("domainClearedAt", &TrafficDetailEncodingMetadata::domainClearedAt));
};

template <>
struct Coding<TrafficLedgerEncoding::Metadata> : RecordCoding<TrafficLedgerEncoding::Metadata> {
    static constexpr auto fields =
        json::fields(required("bundleIdentifier", &TrafficLedgerEncoding::Metadata::bundleIdentifier),
                     optional("source", &TrafficLedgerEncoding::Metadata::source),
                     optional("networkID", &TrafficLedgerEncoding::Metadata::networkID),
                     optional("networkScope", &TrafficLedgerEncoding::Metadata::networkScope));
};

} // namespace halvern::json
