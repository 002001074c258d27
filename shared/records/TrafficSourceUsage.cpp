/*
 * Merges usage rows that share an identifier and evidence into one row per key, keeping the order
 * in which each key first appears.
 */
#include "shared/records/TrafficSourceUsage.h"

#include "foundation/Saturating.h"

#include <unordered_map>

namespace halvern {

std::vector<TrafficSourceUsage> TrafficSourceUsage::merged(const std::vector<TrafficSourceUsage>& rows) {
    std::vector<TrafficSourceUsage> result;
    std::unordered_map<Key, std::size_t> positions;
    positions.reserve(rows.size());
    for (const auto& row : rows) {
        // try_emplace stores result.size() only for a new key, which is exactly the index the
        // following push_back fills.
        const auto [found, inserted] = positions.try_emplace(row.key(), result.size());
        if (inserted) {
            result.push_back(row);
            continue;
        }
        // The stored row keeps its own identifier and source.
        auto& stored = result[found->second];
        // Rows of 10 and 5 inbound bytes for one key give a stored 15. Sums stop at the 64-bit
        // limits rather than wrapping.
        stored.inbound = saturatingAdd(stored.inbound, row.inbound);
        stored.outbound = saturatingAdd(stored.outbound, row.outbound);
    }
    return result;
}

} // namespace halvern
