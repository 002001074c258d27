// Decoding a batch into the storage of an earlier one, as the helper does, gives exactly what a
// fresh decode gives.
#include "shared/records/TrafficAccountingEvent.h"

#include <cstdlib>

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto expected = json::decode<std::vector<TrafficAccountingEvent>>(text);
    // Storage left over from a batch with every optional member present.
    static std::vector<TrafficAccountingEvent> reused;
    if (reused.size() < 8) {
        TrafficAccountingEvent full{1,  "previous", 1, 1, TrafficSourceEvidence{}, TrafficConnectionContext{},
                                    2.0};
        full.source->signingIdentifier = full.source->ownerIdentifier = full.source->ownerPath = "x";
        full.source->ownershipProvenance = full.source->unresolvedReason = "x";
        full.source->classificationProvenance = full.source->executablePath = "x";
        full.connection->hostname = full.connection->networkID = "x";
        full.connection->processID = full.connection->processGeneration = 1;
        full.connection->ownerProcessID = full.connection->ownerProcessGeneration = 1;
        reused.assign(8, full);
    }
    const bool read = json::decodeInto(text, reused);
    if (read != expected.has_value() || (read && json::encode(reused) != json::encode(*expected))) {
        std::abort();
    }
    return 0;
}
