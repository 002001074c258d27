#pragma once

#include "helper/daemon/TrafficDetailRecords.h"
#include "helper/daemon/TrafficLedger.h"
#include "helper/daemon/TrafficLedgerEncoding.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// What the helper writes of its history: each of its two files whole, named for its journal, and the changes
// that a line of a journal holds; and the reading of those changes back.
struct TrafficHistoryText {
    // Receives a text piece by piece.
    using Output = std::function<void(std::string_view)>;

    // The ledger file whole, of a snapshot: minutes in ascending order, handed over in pieces of about a
    // mebibyte, so that a year of ledger is never held whole. Between pieces it asks `stillWanted`, when
    // given, and stops with false once that says no.
    static bool writeLedgerFile(const TrafficLedger::Snapshot& ledger, std::string_view name,
                                const Output& output, const std::function<bool()>& stillWanted = {});
    // A row of the ledger: its minute and the index of its key's metadata.
    using Row = std::pair<std::int64_t, TrafficLedger::MetadataIndex>;
    // The ledger's changes in the rows, each as the ledger holds it now (one it no longer holds is left out),
    // `{"entries":[...]}`.
    static std::string ledgerChanges(const TrafficLedger& ledger, std::span<const Row> rows);
    // Makes the changes in the ledger: the row of each entry's key holds its totals (a negative count as 0,
    // as a ledger file's entries are read). False when they do not read, leaving the ledger as it was.
    static bool applyLedgerChanges(std::string_view changes, TrafficLedger& ledger);

    // The details file whole: the head, then the records, those of each minute together and minutes
    // ascending. Nothing when a record cannot be encoded.
    static std::optional<std::string> detailsFile(const TrafficDetailEncodingMetadata& head,
                                                  const TrafficDetailRecords& records);
    // The same of records held as a list, in its order.
    static std::optional<std::string> detailsFile(const TrafficDetailEncodingMetadata& head,
                                                  const std::vector<TrafficDetailRecord>& records);
    // Makes the changes that TrafficDetailRecords::takeChanges() gave: the records that went go, then those
    // that changed or came are as given. False when they do not read, leaving the records as they were.
    static bool applyDetailChanges(std::string_view changes, TrafficDetailRecords& records);
};

} // namespace halvern
