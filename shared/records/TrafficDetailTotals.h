#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"

#include <cstdint>

namespace halvern {

// A pair of byte counts.
struct TrafficDetailTotals {
    std::int64_t inbound = 0;
    std::int64_t outbound = 0;

    auto fields() const { return std::tie(inbound, outbound); }
    friend bool operator==(const TrafficDetailTotals& a, const TrafficDetailTotals& b) {
        return sameFields(a, b);
    }
};

// The ledger's totals have the same shape and coding.
using TrafficByteTotals = TrafficDetailTotals;

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficDetailTotals> : RecordCoding<TrafficDetailTotals> {
    static constexpr auto fields = json::fields(required("inbound", &TrafficDetailTotals::inbound),
                                                required("outbound", &TrafficDetailTotals::outbound));
};

} // namespace halvern::json
