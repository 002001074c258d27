/*
 * Round-trips an event batch, then checks each event: copied source evidence equals the original
 * with an equal hash, and a normalised hostname keeps the hostname rules.
 */
#include "RoundTrip.h"
#include "shared/records/Hostname.h"
#include "shared/records/TrafficAccountingEvent.h"

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto events = fuzzing::decodeAndRoundTrip<std::vector<TrafficAccountingEvent>>(data, size);
    if (!events) {
        return 0;
    }
    for (const auto& event : *events) {
        if (event.source) {
            const auto copy = *event.source;
            fuzzing::require(copy == *event.source);
            fuzzing::require(std::hash<TrafficSourceEvidence>{}(copy) ==
                             std::hash<TrafficSourceEvidence>{}(*event.source));
        }
        if (event.connection) {
            const auto normalized = normalizedHostname(event.connection->hostname);
            // A hostname that does not normalise is left unchecked.
            if (normalized) {
                // The normal form is plain ASCII and a fixed point.
                fuzzing::require(!containsNonHostnameCharacter(*normalized));
                // 253 is the longest hostname text that DNS allows.
                fuzzing::require(normalized->size() <= 253);
                fuzzing::require(normalizedHostname(*normalized) == normalized);
            }
            // The connection is hashed only to catch crashes; its value is not checked.
            std::hash<TrafficConnectionContext>{}(*event.connection);
        }
    }
    return 0;
}
