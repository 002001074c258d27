/*
 * Keeps encoded minute texts in a map ordered by minute and joins them with commas into a file's
 * entry list, encoding only minutes that have no usable text. The ledger path streams its output
 * in mebibyte chunks and keeps the texts of the newest minutes that fit the byte budget. The
 * detail path reuses the storage of dropped texts as spares and trims the oldest texts after
 * writing.
 */
#include "helper/daemon/TrafficMinuteEncodingCache.h"

#include "helper/daemon/TrafficLedgerEncoding.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <vector>

namespace halvern {

// Counts text sizes, not capacities, and leaves spares out, so a text sitting in a large buffer
// counts only for what it holds.
std::size_t TrafficMinuteEncodingCache::retainedBytes() const {
    std::size_t total = 0;
    for (const auto& [minute, fragment] : fragments) {
        total += fragment.text.size();
    }
    return total;
}

// The storage becomes a spare only while the spares' capacities stay within the same budget as the
// texts. The next iterator is returned so that callers can drop entries while walking the map.
TrafficMinuteEncodingCache::Fragments::iterator
TrafficMinuteEncodingCache::drop(Fragments::iterator fragment) {
    auto& text = fragment->second.text;
    if (spareBytes + text.capacity() <= maximumRetainedBytes) {
        spareBytes += text.capacity();
        spares.push_back(std::move(text));
    }
    return fragments.erase(fragment);
}

std::string TrafficMinuteEncodingCache::takeSpare() {
    if (spares.empty()) {
        return {};
    }
    const auto largest = std::max_element(spares.begin(), spares.end(), [](const auto& a, const auto& b) {
        return a.capacity() < b.capacity();
    });
    auto text = std::move(*largest);
    spares.erase(largest);
    spareBytes -= text.capacity();
    text.clear();
    return text;
}

void TrafficMinuteEncodingCache::trim() {
    std::size_t total = retainedBytes();
    // Keys ascend, so begin() is the oldest minute. erase frees the storage without keeping a
    // spare. With a budget of 100 and texts of 30, 50 and 40, oldest first, the 30 goes and 90
    // remains.
    for (auto it = fragments.begin(); it != fragments.end() && total > maximumRetainedBytes;) {
        total -= it->second.text.size();
        it = fragments.erase(it);
    }
}

void TrafficMinuteEncodingCache::appendLedgerEntries(const TrafficLedger::Snapshot& ledger,
                                                     std::string& output) {
    appendLedgerEntries(ledger, [&](std::string_view text) { output.append(text); });
}

bool TrafficMinuteEncodingCache::appendLedgerEntries(const TrafficLedger::Snapshot& ledger,
                                                     const Output& output,
                                                     const std::function<bool()>& stillWanted) {
    const auto& minutes = ledger.minutes;
    // Texts of minutes that are gone, or whose rows changed since, are of no more use.
    {
        // This is a merge walk over two ascending sequences. A text survives only while its minute
        // is still in the snapshot and its rows pointer is the very object it was encoded from;
        // equal rows held by another object still discard it.
        auto minute = minutes.begin();
        for (auto it = fragments.begin(); it != fragments.end();) {
            while (minute != minutes.end() && minute->first < it->first) {
                ++minute;
            }
            const bool current =
                minute != minutes.end() && minute->first == it->first && minute->second == it->second.rows;
            it = current ? std::next(it) : fragments.erase(it);
        }
    }
    auto rowsOf = [](const auto& minute) { return std::span<const TrafficLedgerRow>(minute.second->rows); };

    // The newest minutes whose texts fit the budget together are the ones to keep cached: those
    // that caching every minute and then dropping the oldest would keep. Uncached minutes are
    // measured exactly without encoding them.
    std::size_t retained = 0;
    std::size_t oldestKept = minutes.size();
    // The walk stops at the first minute that does not fit, so the kept minutes are always a run
    // of the newest. With a budget of 100 and newest lengths of 40, 50 and 30, the first two make
    // 90 and the third would make 120, so oldestKept is the second newest. Commas are not counted.
    for (std::size_t i = minutes.size(); i-- > 0;) {
        const auto cached = fragments.find(minutes[i].first);
        const auto length = cached != fragments.end()
                                ? cached->second.text.size()
                                : TrafficLedgerEncoding::encodedMinuteLength(
                                      minutes[i].first, rowsOf(minutes[i]), ledger.encodedMembers);
        if (retained + length > maximumRetainedBytes) {
            break;
        }
        retained += length;
        oldestKept = i;
    }

    // Every minute in ascending order, from its cached text or encoded now, gathered in chunks of
    // about a mebibyte: a ledger larger than the budget is never held whole in memory.
    constexpr std::size_t chunkSize = 1 << 20;
    std::string chunk;
    chunk.reserve(chunkSize * 2);
    for (std::size_t i = 0; i < minutes.size(); ++i) {
        const auto& [minute, rows] = minutes[i];
        if (i != 0) {
            chunk.push_back(',');
        }
        const bool keep = i >= oldestKept;
        const auto cached = fragments.find(minute);
        if (cached != fragments.end()) {
            chunk.append(cached->second.text);
            if (!keep) {
                fragments.erase(cached);
            }
        } else {
            const auto start = chunk.size();
            TrafficLedgerEncoding::encodeMinute(minute, rowsOf(minutes[i]), ledger.encodedMembers, chunk);
            if (keep) {
                // The rows pointer stored with the text keeps those rows alive, and it is what the
                // next call compares against.
                fragments.emplace(minute, Fragment{chunk.substr(start), rows});
            }
        }
        if (chunk.size() >= chunkSize) {
            // On false the unflushed chunk is dropped, and every text cached so far still matches
            // its rows.
            if (stillWanted && !stillWanted()) {
                return false;
            }
            output(chunk);
            chunk.clear();
        }
    }
    if (!chunk.empty()) {
        output(chunk);
    }
    return true;
}

bool TrafficMinuteEncodingCache::appendDetailRecords(const TrafficDetailRecords& records,
                                                     std::string& output) {
    std::map<std::int64_t, std::vector<TrafficLedgerEncoding::DetailItem>> byMinute;
    records.forEach([&](const TrafficDetailRecords::Key& key, const TrafficDetailRecords::Counts& counts) {
        byMinute[key.minuteStart].emplace_back(&key, &counts);
    });
    for (auto it = fragments.begin(); it != fragments.end();) {
        // Minutes with no records left are dropped here, and their storage becomes spares for the
        // encodings below.
        it = byMinute.count(it->first) == 0 ? drop(it) : std::next(it);
    }

    for (const auto& [minute, group] : byMinute) {
        if (fragments.count(minute) != 0) {
            continue;
        }
        auto fragment = takeSpare();
        // On failure nothing has been appended to output yet. The texts already added are correct
        // encodings and stay cached.
        if (!TrafficLedgerEncoding::encodeDetailMinute(records, group, fragment)) {
            return false;
        }
        fragments.emplace(minute, Fragment{std::move(fragment), nullptr});
    }

    // One extra byte per fragment covers the commas.
    output.reserve(output.size() + retainedBytes() + fragments.size());
    bool first = true;
    for (const auto& [minute, fragment] : fragments) {
        if (!first) {
            output.push_back(',');
        }
        first = false;
        output.append(fragment.text);
    }
    // Trimming comes after writing, so this output is whole; only later calls re-encode the oldest
    // minutes.
    trim();
    return true;
}

} // namespace halvern
