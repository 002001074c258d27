#include "helper/daemon/TrafficMinuteEncodingCache.h"

#include "helper/daemon/TrafficLedger.h"
#include "helper/daemon/TrafficLedgerEncoding.h"

#include <iterator>
#include <vector>

namespace halvern {

std::size_t TrafficMinuteEncodingCache::retainedBytes() const {
    std::size_t total = 0;
    for (const auto& [minute, fragment] : fragments) {
        total += fragment.size();
    }
    return total;
}

void TrafficMinuteEncodingCache::trim() {
    std::size_t total = retainedBytes();
    for (auto it = fragments.begin(); it != fragments.end() && total > maximumRetainedBytes;) {
        total -= it->second.size();
        it = fragments.erase(it);
    }
}

void TrafficMinuteEncodingCache::appendLedgerEntries(const TrafficLedger& ledger, std::string& output) {
    appendLedgerEntries(ledger, [&](std::string_view text) { output.append(text); });
}

void TrafficMinuteEncodingCache::appendLedgerEntries(const TrafficLedger& ledger, const Output& output) {
    const auto& minutes = ledger.minutes();
    std::erase_if(fragments, [&](const auto& fragment) { return minutes.count(fragment.first) == 0; });

    // The newest minutes whose texts fit the budget together are the ones to keep cached: those
    // that caching every minute and then dropping the oldest would keep. Uncached minutes are
    // measured exactly without encoding them.
    std::size_t retained = 0;
    auto oldestKept = minutes.end();
    for (auto it = minutes.rbegin(); it != minutes.rend(); ++it) {
        const auto cached = fragments.find(it->first);
        const auto length = cached != fragments.end()
                                ? cached->second.size()
                                : TrafficLedgerEncoding::encodedMinuteLength(ledger, it->first);
        if (retained + length > maximumRetainedBytes) {
            break;
        }
        retained += length;
        oldestKept = std::prev(it.base());
    }

    // Every minute in ascending order, from its cached text or encoded now, gathered in chunks of
    // about a mebibyte: a ledger larger than the budget is never held whole in memory.
    constexpr std::size_t chunkSize = 1 << 20;
    std::string chunk;
    chunk.reserve(chunkSize * 2);
    bool first = true;
    const bool keepAny = oldestKept != minutes.end();
    for (auto it = minutes.begin(); it != minutes.end(); ++it) {
        const auto minute = it->first;
        if (!first) {
            chunk.push_back(',');
        }
        first = false;
        const bool keep = keepAny && minute >= oldestKept->first;
        const auto cached = fragments.find(minute);
        if (cached != fragments.end()) {
            chunk.append(cached->second);
            if (!keep) {
                fragments.erase(cached);
            }
        } else {
            const auto start = chunk.size();
            TrafficLedgerEncoding::encodeMinute(ledger, minute, chunk);
            if (keep) {
                fragments.emplace(minute, chunk.substr(start));
            }
        }
        if (chunk.size() >= chunkSize) {
            output(chunk);
            chunk.clear();
        }
    }
    if (!chunk.empty()) {
        output(chunk);
    }
}

bool TrafficMinuteEncodingCache::appendDetailRecords(const TrafficDetailRecords& records,
                                                     std::string& output) {
    std::map<std::int64_t, std::vector<TrafficLedgerEncoding::DetailItem>> byMinute;
    records.forEach([&](const TrafficDetailRecords::Key& key, const TrafficDetailRecords::Counts& counts) {
        byMinute[key.minuteStart].emplace_back(&key, &counts);
    });
    std::erase_if(fragments, [&](const auto& fragment) { return byMinute.count(fragment.first) == 0; });

    for (const auto& [minute, group] : byMinute) {
        if (fragments.count(minute) != 0) {
            continue;
        }
        std::string fragment;
        if (!TrafficLedgerEncoding::encodeDetailMinute(records, group, fragment)) {
            return false;
        }
        fragments.emplace(minute, std::move(fragment));
    }

    output.reserve(output.size() + retainedBytes() + fragments.size());
    bool first = true;
    for (const auto& [minute, fragment] : fragments) {
        if (!first) {
            output.push_back(',');
        }
        first = false;
        output.append(fragment);
    }
    trim();
    return true;
}

} // namespace halvern
