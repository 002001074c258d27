#include "shared/records/TrafficHistoryPolicy.h"

#include "shared/foundation/Uuid.h"

#include <algorithm>
#include <cmath>

namespace halvern {

bool TrafficHistoryPolicy::isValid() const {
    if (std::find(allowedRetentionDays.begin(), allowedRetentionDays.end(), retentionDays) ==
        allowedRetentionDays.end()) {
        return false;
    }
    if (!networkID) {
        return !networkValidUntil;
    }
    if (!Uuid::parse(*networkID)) {
        return false;
    }
    // Not compared with the current time: the extension decides how long it honours the network.
    return networkValidUntil && *networkValidUntil > 0 && std::isfinite(*networkValidUntil);
}

} // namespace halvern

namespace halvern::json {

TrafficHistoryPolicy Coding<TrafficHistoryPolicy>::decode(const Value& value) {
    const ObjectReader reader(value);
    return TrafficHistoryPolicy{
        reader.required<bool>("recordsDomains"),
        reader.required<std::int64_t>("retentionDays"),
        reader.optional<std::string>("networkID"),
        reader.optional<double>("networkValidUntil"),
    };
}

void Coding<TrafficHistoryPolicy>::encode(Writer& writer, const TrafficHistoryPolicy& policy) {
    writer.beginObject();
    writer.field("recordsDomains", policy.recordsDomains);
    writer.field("retentionDays", policy.retentionDays);
    writer.field("networkID", policy.networkID);
    writer.field("networkValidUntil", policy.networkValidUntil);
    writer.endObject();
}

} // namespace halvern::json
