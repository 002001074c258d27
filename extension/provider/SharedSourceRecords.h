#pragma once

#include "extension/provider/TrafficAccountingTracker.h"
#include "foundation/Record.h"
#include "shared/ownership/TrafficSourceIdentity.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvern {

// The same value, byte for byte: every text as written, not merely canonically equal, so that a record shared in
// its place says exactly what the original would have.
inline bool sameBytes(const std::string& a, const std::string& b) { return a == b; }

template <typename T>
bool sameBytes(const T& a, const T& b);

template <typename T>
bool sameBytes(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || sameBytes(*a, *b));
}

template <typename T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const T& left, const T& right) { return sameBytes(left, right); });
}

template <typename T>
bool sameBytes(const T& a, const T& b) {
    if constexpr (Record<T>) {
        return std::apply(
            [&](const auto&... left) {
                return std::apply([&](const auto&... right) { return (sameBytes(left, right) && ...); }, b.fields());
            },
            a.fields());
    } else {
        return a == b;
    }
}

// One record of each identity and of each evidence in use, shared by every process and flow that has it: the
// processes of one program resolve to the same identity, and each would otherwise keep a copy of its own (and of
// its evidence) for as long as its process is cached. A record is forgotten once nothing holds it; the table is
// swept of those whenever it has doubled since the last sweep, so it stays within twice what is in use. Used by
// one queue.
class SharedSourceRecords {
public:
    IdentityRef identity(TrafficSourceIdentity identity) { return identities.share(std::move(identity)); }
    EvidenceRef evidence(TrafficSourceEvidence evidence) { return evidences.share(std::move(evidence)); }

    // Records listed, those in use and those not swept yet.
    std::size_t size() const { return identities.size() + evidences.size(); }

private:
    template <typename T>
    class Table {
    public:
        std::shared_ptr<const T> share(T value) {
            const std::size_t hash = std::hash<T>{}(value);
            const auto [first, last] = records.equal_range(hash);
            for (auto entry = first; entry != last; ++entry) {
                if (auto held = entry->second.lock(); held && sameBytes(*held, value)) {
                    return held;
                }
            }
            if (records.size() >= sweepAt) {
                std::erase_if(records, [](const auto& entry) { return entry.second.expired(); });
                sweepAt = std::max(smallest, 2 * records.size());
            }
            // Made apart from its count: a record's memory goes with its last holder, not with the table's entry.
            std::shared_ptr<const T> made(new T(std::move(value)));
            records.emplace(hash, made);
            return made;
        }
        std::size_t size() const { return records.size(); }

    private:
        static constexpr std::size_t smallest = 64;
        std::unordered_multimap<std::size_t, std::weak_ptr<const T>> records;
        std::size_t sweepAt = smallest;
    };

    Table<TrafficSourceIdentity> identities;
    Table<TrafficSourceEvidence> evidences;
};

} // namespace halvern
