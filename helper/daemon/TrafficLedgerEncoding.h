#pragma once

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

// The encoder of one minute of the ledger file. A minute's text is its entries, separated by commas,
// exactly as they stand inside the file's array.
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

    // Appends the entries of one minute of the ledger, each row's members (without braces) as
    // `membersOf(row.metadata)` gives them. Cannot fail: an entry holds no number that JSON cannot carry.
    template <typename MembersOf>
    static void encodeMinute(std::int64_t minute, std::span<const TrafficLedgerRow> rows,
                             const MembersOf& membersOf, std::string& out) {
        bool first = true;
        for (const auto& row : rows) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            appendEntryNumbers(minute, row.totals, out);
            out.append(membersOf(row.metadata));
            out.push_back('}');
        }
    }
    static void encodeMinute(std::int64_t minute, std::span<const TrafficLedgerRow> rows,
                             const EncodedMembers& members, std::string& out) {
        encodeMinute(
            minute, rows, [&](std::uint32_t metadata) -> const std::string& { return *members[metadata]; },
            out);
    }
    // The exact length encodeMinute appends.
    template <typename MembersOf>
    static std::size_t encodedMinuteLength(std::int64_t minute, std::span<const TrafficLedgerRow> rows,
                                           const MembersOf& membersOf) {
        if (rows.empty()) {
            return 0;
        }
        std::size_t length = rows.size() - 1; // the commas
        for (const auto& row : rows) {
            length += entryNumbersLength(minute, row.totals) + membersOf(row.metadata).size() + 1;
        }
        return length;
    }
    static std::size_t encodedMinuteLength(std::int64_t minute, std::span<const TrafficLedgerRow> rows,
                                           const EncodedMembers& members) {
        return encodedMinuteLength(
            minute, rows, [&](std::uint32_t metadata) -> const std::string& { return *members[metadata]; });
    }

private:
    // An entry up to its members: its opening, minute and totals.
    static void appendEntryNumbers(std::int64_t minute, const TrafficByteTotals& totals, std::string& out);
    static std::size_t entryNumbersLength(std::int64_t minute, const TrafficByteTotals& totals);
};

// The head of the details file: the detail document without its records, and the name of the file that its
// journal follows.
struct TrafficDetailEncodingMetadata {
    std::int64_t schemaVersion = 1;
    TrafficHistoryPolicy policy;
    std::optional<double> domainClearedAt;
    std::optional<std::string> journal;

    auto fields() const { return std::tie(schemaVersion, policy, domainClearedAt, journal); }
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
                     optional("domainClearedAt", &TrafficDetailEncodingMetadata::domainClearedAt),
                     optional("journal", &TrafficDetailEncodingMetadata::journal));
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
