#include "helper/daemon/TrafficMinuteEncodingCache.h"

#include "helper/daemon/TrafficLedger.h"
#include "helper/daemon/TrafficLedgerEncoding.h"

#include <tuple>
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
    const auto& minutes = ledger.minutes();
    std::erase_if(fragments, [&](const auto& fragment) { return minutes.count(fragment.first) == 0; });

    // Size the output once: cached minutes by their text, the others by their exact encoded length.
    std::size_t total = output.size();
    std::size_t count = 0;
    for (const auto& [minute, rows] : minutes) {
        const auto cached = fragments.find(minute);
        total += cached != fragments.end() ? cached->second.size()
                                           : TrafficLedgerEncoding::encodedMinuteLength(ledger, minute);
        ++count;
    }
    output.reserve(total + count);

    // Minutes that are not cached are encoded straight into the output, so that a ledger larger
    // than the budget is never held twice; the newest of them are copied into the cache below.
    struct Encoded {
        std::int64_t minute;
        std::size_t offset;
        std::size_t length;
    };
    std::vector<Encoded> encoded;
    bool first = true;
    for (const auto& [minute, rows] : minutes) {
        if (!first) {
            output.push_back(',');
        }
        first = false;
        const auto cached = fragments.find(minute);
        if (cached != fragments.end()) {
            output.append(cached->second);
        } else {
            const auto offset = output.size();
            TrafficLedgerEncoding::encodeMinute(ledger, minute, output);
            encoded.push_back(Encoded{minute, offset, output.size() - offset});
        }
    }

    // Keep the newest minutes whose texts fit the budget together: the same minutes that caching
    // every minute and then dropping the oldest would keep.
    std::size_t retained = 0;
    auto newlyEncoded = encoded.rbegin();
    std::int64_t oldestKept = 0;
    bool keptAny = false;
    for (auto it = minutes.rbegin(); it != minutes.rend(); ++it) {
        const auto minute = it->first;
        const auto cached = fragments.find(minute);
        std::size_t length = 0;
        if (cached != fragments.end()) {
            length = cached->second.size();
        } else {
            while (newlyEncoded != encoded.rend() && newlyEncoded->minute > minute) {
                ++newlyEncoded;
            }
            length = newlyEncoded->length;
        }
        if (retained + length > maximumRetainedBytes) {
            break;
        }
        retained += length;
        if (cached == fragments.end()) {
            fragments.emplace(minute, output.substr(newlyEncoded->offset, length));
        }
        oldestKept = minute;
        keptAny = true;
    }
    if (!keptAny) {
        fragments.clear();
    } else {
        fragments.erase(fragments.begin(), fragments.lower_bound(oldestKept));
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
