// The fast reader of event batches gives exactly the shared decoder's answer, also when it reuses
// the storage of an earlier batch.
#include "helper/daemon/TrafficRecordReading.h"

#include <cstdlib>

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto expected = json::decode<std::vector<TrafficAccountingEvent>>(text);
    const auto fresh = readEventBatch(text);
    if (expected.has_value() != fresh.has_value() ||
        (expected && json::encode(*expected) != json::encode(*fresh))) {
        std::abort();
    }
    // Storage left over from a batch with every optional member present.
    static std::vector<TrafficAccountingEvent> reused;
    if (reused.empty()) {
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
    const auto count = readEventBatch(text, reused);
    if (count.has_value() != expected.has_value()) {
        std::abort();
    }
    if (count) {
        const std::vector<TrafficAccountingEvent> read(reused.begin(),
                                                       reused.begin() + static_cast<std::ptrdiff_t>(*count));
        if (json::encode(read) != json::encode(*expected)) {
            std::abort();
        }
    }
    return 0;
}
