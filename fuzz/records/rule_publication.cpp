/*
 * Checks that any publication acceptedRulePublication takes from the text also decodes and
 * round-trips to the same value, and has a valid history policy and acceptable blocked
 * identifiers.
 */
#include "RoundTrip.h"
#include "shared/records/TrafficRulePublication.h"

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto publication = fuzzing::decodeAndRoundTrip<TrafficRulePublication>(data, size);
    const auto accepted = acceptedRulePublication(text);
    if (accepted) {
        fuzzing::require(publication && *accepted == *publication);
        fuzzing::require(accepted->historyPolicy.isValid());
        fuzzing::require(areAcceptableBlockedIdentifiers(accepted->blockedIdentifiers));
    }
    // The bare-array form that a receiver also takes.
    if (const auto identifiers = fuzzing::decodeAndRoundTrip<std::vector<std::string>>(data, size)) {
        // The result is ignored; this only looks for crashes in the identifier check.
        areAcceptableBlockedIdentifiers(*identifiers);
    }
    return 0;
}
