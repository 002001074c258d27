#pragma once

#include "shared/foundation/Json.h"
#include "shared/foundation/Record.h"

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
struct Coding<TrafficDetailTotals> {
    static TrafficDetailTotals decode(const Value& value) {
        const ObjectReader reader(value);
        return TrafficDetailTotals{reader.required<std::int64_t>("inbound"),
                                   reader.required<std::int64_t>("outbound")};
    }
    static void encode(Writer& writer, const TrafficDetailTotals& totals) {
        writer.beginObject();
        writer.field("inbound", totals.inbound);
        writer.field("outbound", totals.outbound);
        writer.endObject();
    }
};

} // namespace halvern::json
