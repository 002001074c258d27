#pragma once

#include "helper/daemon/TrafficDetailRecords.h"
#include "helper/daemon/TrafficLedger.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// The encoded text of the minutes of one of the helper's files, kept between writes so that a
// write encodes only the minutes that changed. A ledger minute's text is kept with the rows it was
// encoded from and used only for those same rows (a snapshot's rows never change); a detail
// minute's text always equals the encoding of that minute's current records: whoever changes the
// records of a minute invalidates it.
//
// A plain value without a lock: the daemon keeps the ledger's on its ledger writer's queue and
// the details' on its ledger queue.
class TrafficMinuteEncodingCache {
public:
    explicit TrafficMinuteEncodingCache(std::size_t maximumRetainedBytes)
        : maximumRetainedBytes(maximumRetainedBytes) {}

    void invalidate(std::int64_t minute) {
        if (const auto found = fragments.find(minute); found != fragments.end()) {
            drop(found);
        }
    }
    void removeAll() {
        fragments.clear();
        spares.clear();
        spareBytes = 0;
    }

    // Receives the text of a file piece by piece.
    using Output = std::function<void(std::string_view)>;

    // Hands over the text of every entry of the ledger, minutes in ascending order, separated by
    // commas; the newest minutes' texts within the byte budget stay cached. Between pieces it asks
    // `stillWanted`, when given, and stops with false once that says no.
    bool appendLedgerEntries(const TrafficLedger::Snapshot& ledger, const Output& output,
                             const std::function<bool()>& stillWanted = {});
    void appendLedgerEntries(const TrafficLedger::Snapshot& ledger, std::string& output);

    // The same for detail records. False when a record cannot be encoded; the output must then
    // not be used, while the cache stays correct.
    bool appendDetailRecords(const TrafficDetailRecords& records, std::string& output);

    bool holds(std::int64_t minute) const { return fragments.count(minute) != 0; }
    std::size_t fragmentCount() const { return fragments.size(); }
    std::size_t retainedBytes() const;
    std::size_t budget() const { return maximumRetainedBytes; }

private:
    // Drops the oldest minutes' texts until the rest fit the budget.
    void trim();

    struct Fragment {
        std::string text;
        // The ledger rows the text was encoded from; none for detail records.
        std::shared_ptr<const TrafficLedger::MinuteRows> rows;
    };
    using Fragments = std::map<std::int64_t, Fragment>;
    // Takes a detail minute's text out, keeping its storage, within the budget, for the next detail
    // minutes encoded: a busy minute's text is megabytes, and handing that memory back to the
    // system only to take it again costs more than the batch that dropped the minute.
    Fragments::iterator drop(Fragments::iterator fragment);
    // The largest storage kept, empty; a new text when there is none.
    std::string takeSpare();

    Fragments fragments;
    std::size_t maximumRetainedBytes;
    std::vector<std::string> spares;
    std::size_t spareBytes = 0;
};

} // namespace halvern
