#pragma once

#include "helper/daemon/TrafficDetailRecords.h"
#include "shared/foundation/Json.h"
#include "shared/foundation/Record.h"
#include "shared/records/TrafficDetailRecord.h"
#include "shared/records/TrafficHistoryPolicy.h"
#include "shared/records/TrafficNetworkScope.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvern {

class TrafficLedger;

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

    // Appends the entries of one minute of the ledger. Cannot fail: an entry holds no number
    // that JSON cannot carry.
    static void encodeMinute(const TrafficLedger& ledger, std::int64_t minute, std::string& out);
    // The exact length encodeMinute appends.
    static std::size_t encodedMinuteLength(const TrafficLedger& ledger, std::int64_t minute);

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
