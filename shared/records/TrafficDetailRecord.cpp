/*
 * Folds more bytes and a later activity time into a detail record.
 */
#include "shared/records/TrafficDetailRecord.h"

#include "foundation/Saturating.h"

namespace halvern {

void TrafficDetailRecord::count(std::int64_t moreInbound, std::int64_t moreOutbound, double activity) {
    inbound = saturatingAdd(inbound, moreInbound);
    outbound = saturatingAdd(outbound, moreOutbound);
    // A NaN on either side compares false, so lastActivity stays as it was.
    if (activity > lastActivity) {
        lastActivity = activity;
    }
}

} // namespace halvern
