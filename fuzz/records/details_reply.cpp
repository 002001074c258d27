/*
 * Round-trips a details reply, and requires that merging its sources gives no more rows than it
 * had.
 */
#include "RoundTrip.h"
#include "shared/records/TrafficDetailsReply.h"

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto reply = fuzzing::decodeAndRoundTrip<TrafficDetailsReply>(data, size);
    if (reply) {
        fuzzing::require(TrafficSourceUsage::merged(reply->sources).size() <= reply->sources.size());
    }
    return 0;
}
