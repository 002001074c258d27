/*
 * Round-trips usage rows and checks that merging them leaves one row per key and loses no input
 * key.
 */
#include "RoundTrip.h"
#include "shared/records/TrafficSourceUsage.h"

#include <unordered_set>

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto rows = fuzzing::decodeAndRoundTrip<std::vector<TrafficSourceUsage>>(data, size);
    if (!rows) {
        return 0;
    }
    const auto merged = TrafficSourceUsage::merged(*rows);
    std::unordered_set<TrafficSourceUsage::Key> keys;
    for (const auto& row : merged) {
        fuzzing::require(keys.insert(row.key()).second);
    }
    for (const auto& row : *rows) {
        // Each input key must appear among the merged keys, so merging drops no key.
        fuzzing::require(keys.count(row.key()) == 1);
    }
    return 0;
}
