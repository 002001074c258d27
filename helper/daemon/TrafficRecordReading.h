#pragma once

#include "helper/daemon/TrafficLedgerEntry.h"
#include "shared/records/TrafficAccountingEvent.h"

#include <optional>
#include <string_view>
#include <vector>

// Fast readers of the two large inputs of the helper: the batches of accounting events and the
// ledger file. They give exactly the answers of the shared JSON decoding of the same records
// (json::decode), without building a JSON tree: a year of ledger would need gigabytes as a tree.
namespace halvern {

// The events of a batch (a JSON array of TrafficAccountingEvent), or nothing when the text does
// not decode as a whole.
std::optional<std::vector<TrafficAccountingEvent>> readEventBatch(std::string_view text);

// The same into `events`, whose elements' storage is reused, so that a steady stream of batches
// decodes without allocating: the batch is the first n elements, n the answer.
std::optional<std::size_t> readEventBatch(std::string_view text, std::vector<TrafficAccountingEvent>& events);

// Receives the entries of a ledger file as they are read.
class TrafficLedgerEntrySink {
public:
    virtual ~TrafficLedgerEntrySink() = default;
    // Forget every entry received so far: a later `entries` member replaces an earlier one.
    virtual void restart() = 0;
    virtual void entry(const TrafficLedgerEntry& entry) = 0;
};

// Reads a ledger file's text (a TrafficLedgerDocument), handing each entry to the sink in file
// order. False when the text does not decode as a whole; what the sink received is then void.
bool readLedgerDocument(std::string_view text, TrafficLedgerEntrySink& sink);

} // namespace halvern
