/*
 * Writes a traffic session anchor as JSON and reads it back. The start is seconds since 1970 in
 * memory and seconds since the stored reference date in the document. StoredAnchor is the stored
 * shape, and its coding marks both fields required, so a document missing either one decodes to
 * nothing.
 */
#include "app/coordination/coordinator/TrafficSessionAnchor.h"

#include "foundation/Json.h"

#include <cmath>

namespace halvern {
namespace {

// Stored dates count from 1 January 2001.
constexpr double referenceDateOffset = 978'307'200;

struct StoredAnchor {
    double startedAt = 0;
    std::map<std::string, TrafficByteTotals> activationMinuteBaseline;

    auto fields() const { return std::tie(startedAt, activationMinuteBaseline); }
};

} // namespace
} // namespace halvern

namespace halvern::json {

template <>
struct Coding<StoredAnchor> : RecordCoding<StoredAnchor> {
    static constexpr auto fields =
        json::fields(required("startedAt", &StoredAnchor::startedAt),
                     required("activationMinuteBaseline", &StoredAnchor::activationMinuteBaseline));
};

} // namespace halvern::json

namespace halvern {

std::optional<std::string> TrafficSessionAnchor::encoded() const {
    if (!std::isfinite(startedAt)) {
        return std::nullopt;
    }
    // A start 60 seconds after the reference date is stored as 60, and decode adds the offset
    // back.
    return json::encode(StoredAnchor{startedAt - referenceDateOffset, activationMinuteBaseline});
}

std::optional<TrafficSessionAnchor> TrafficSessionAnchor::decode(std::string_view text) {
    const auto stored = json::decode<StoredAnchor>(text);
    if (!stored) {
        return std::nullopt;
    }
    return TrafficSessionAnchor{stored->startedAt + referenceDateOffset, stored->activationMinuteBaseline};
}

} // namespace halvern
