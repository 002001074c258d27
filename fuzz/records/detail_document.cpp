/*
 * Checks a decoded detail document, after the shared round trip, against its pruning and policy
 * operations: pruning to half the records, clearing names, applying an invalid policy, and
 * reapplying the document's own policy must each keep their stated bounds.
 */
#include "RoundTrip.h"
#include "shared/records/TrafficDetailDocument.h"

#include <unordered_set>

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto document = fuzzing::decodeAndRoundTrip<TrafficDetailDocument>(data, size);
    if (!document) {
        return 0;
    }
    // The reference time is the first record's lastActivity, or a fixed time when there are no
    // records, so the checks never depend on the clock.
    const double now = document->records.empty() ? 1'700'000'000.0 : document->records.front().lastActivity;

    auto pruned = *document;
    // The limit is half by integer division: 5 records allow at most 2 after pruning, and 1 record
    // allows none.
    pruned.prune(document->records.size() / 2, now);
    fuzzing::require(pruned.records.size() <= document->records.size() / 2);

    // Clearing names leaves one record per key and none with a name.
    auto cleared = *document;
    cleared.apply(TrafficHistoryPolicy{false, 30, std::nullopt, std::nullopt}, now);
    std::unordered_set<TrafficDetailKey> keys;
    for (const auto& record : cleared.records) {
        fuzzing::require(!record.connection.hostname);
        fuzzing::require(keys.insert(record.key()).second);
    }
    fuzzing::require(cleared.domainClearedAt == now);
    fuzzing::require(json::encode(cleared).has_value());

    // An invalid policy changes nothing.
    auto untouched = *document;
    untouched.apply(TrafficHistoryPolicy{false, 14, std::nullopt, std::nullopt}, now);
    fuzzing::require(untouched == *document);
    if (document->policy.isValid()) {
        auto reapplied = *document;
        reapplied.apply(document->policy, now);
        fuzzing::require(reapplied.records.size() <= TrafficDetailDocument::maximumRecordCount);
    }
    return 0;
}
