#pragma once

#include <algorithm>
#include <cstdint>

namespace halvern {

// How one of the helper's history files stands on disk: the file as last written whole, and the journal of
// changes after it. A write appends what changed to the journal, until the journal (with what the file holds
// that is no longer kept) is as long as the file: then the file is written whole again and a new journal
// begins. So each byte of change costs at most about one byte more of whole writes, however long the history,
// and reading the history back reads at most about twice the file. A plain value; the daemon keeps one per
// file on its ledger queue.
struct StoredHistory {
    // A journal shorter than this is never a reason to write the file whole: a small history is not
    // rewritten for every few changes.
    static constexpr std::uint64_t smallestJournalWorthAWhole = 1 << 20;

    std::uint64_t fileBytes = 0;
    std::uint64_t journalBytes = 0;
    // What the file holds that the history no longer keeps (minutes cut from the ledger).
    std::uint64_t staleBytes = 0;
    // No journal follows the file as it stands (there is none, it was cut short, or a write failed), or the
    // file must lose something at once: the next write writes it whole.
    bool wholeWriteDue = true;

    bool nextWriteIsWhole() const {
        return wholeWriteDue || journalBytes + staleBytes >= std::max(fileBytes, smallestJournalWorthAWhole);
    }
    void wroteWhole(std::uint64_t file, std::uint64_t journal) {
        fileBytes = file;
        journalBytes = journal;
        staleBytes = 0;
        wholeWriteDue = false;
    }
};

} // namespace halvern
