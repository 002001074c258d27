/*
 * Only checks that any query that decodes survives the shared encode-and-decode round trip.
 */
#include "RoundTrip.h"
#include "shared/records/TrafficDetailQuery.h"

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::decodeAndRoundTrip<TrafficDetailQuery>(data, size);
    return 0;
}
