#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"
#include "shared/records/TrafficDetailRecord.h"
#include "shared/records/TrafficDetailTotals.h"
#include "shared/records/TrafficHistoryPolicy.h"
#include "shared/records/TrafficSourceUsage.h"

#include <map>
#include <string>
#include <vector>

namespace halvern {

// The helper's answer to a detail query.
struct TrafficDetailsReply {
    // Bytes per asked identifier over the window; identifiers without traffic are absent.
    std::map<std::string, TrafficDetailTotals> totals;
    std::vector<TrafficSourceUsage> sources;
    // Bytes per asked identifier of the 10 seconds up to sampledAt.
    std::map<std::string, TrafficDetailTotals> liveTotals;
    // Seconds since 1970 when the helper built the reply.
    double sampledAt = 0;
    std::vector<TrafficDetailRecord> records;
    TrafficHistoryPolicy policy;

    auto fields() const { return std::tie(totals, sources, liveTotals, sampledAt, records, policy); }
    friend bool operator==(const TrafficDetailsReply& a, const TrafficDetailsReply& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficDetailsReply> : RecordCoding<TrafficDetailsReply> {
    static constexpr auto fields = json::fields(
        required("totals", &TrafficDetailsReply::totals), required("sources", &TrafficDetailsReply::sources),
        required("liveTotals", &TrafficDetailsReply::liveTotals),
        required("sampledAt", &TrafficDetailsReply::sampledAt),
        required("records", &TrafficDetailsReply::records), required("policy", &TrafficDetailsReply::policy));
};

} // namespace halvern::json
