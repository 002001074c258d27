/*
 * Reads and writes the helper's reply to a detail query as a JSON object. All six members are
 * required on decoding, and encode writes them in the order decode reads them.
 */
#include "shared/records/TrafficDetailsReply.h"

namespace halvern::json {

TrafficDetailsReply Coding<TrafficDetailsReply>::decode(const Value& value) {
    const ObjectReader reader(value);
    // The arguments follow the struct's member order. totals and liveTotals are both maps keyed by
    // identifier.
    return TrafficDetailsReply{
        reader.required<std::map<std::string, TrafficDetailTotals>>("totals"),
        reader.required<std::vector<TrafficSourceUsage>>("sources"),
        reader.required<std::map<std::string, TrafficDetailTotals>>("liveTotals"),
        reader.required<double>("sampledAt"),
        reader.required<std::vector<TrafficDetailRecord>>("records"),
        reader.required<TrafficHistoryPolicy>("policy"),
    };
}

void Coding<TrafficDetailsReply>::encode(Writer& writer, const TrafficDetailsReply& reply) {
    writer.beginObject();
    writer.field("totals", reply.totals);
    writer.field("sources", reply.sources);
    writer.field("liveTotals", reply.liveTotals);
    writer.field("sampledAt", reply.sampledAt);
    writer.field("records", reply.records);
    writer.field("policy", reply.policy);
    writer.endObject();
}

} // namespace halvern::json
