#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace halvern {

// What the detail history records of connections and for how long, and which network the
// application currently sees.
struct TrafficHistoryPolicy {
    static constexpr std::array<std::int64_t, 3> allowedRetentionDays{1, 7, 30};

    bool recordsDomains = true;
    std::int64_t retentionDays = 7;
    // A UUID in its 36-character text form.
    std::optional<std::string> networkID;
    // Seconds since 1970 until which networkID may be attached to connections.
    std::optional<double> networkValidUntil;

    // Server names recorded, 7 days, no network: held until a valid policy arrives.
    static TrafficHistoryPolicy defaultPolicy() { return TrafficHistoryPolicy{}; }

    // The one rule that guards every place where a policy is accepted.
    bool isValid() const;

    auto fields() const { return std::tie(recordsDomains, retentionDays, networkID, networkValidUntil); }
    friend bool operator==(const TrafficHistoryPolicy& a, const TrafficHistoryPolicy& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficHistoryPolicy> : RecordCoding<TrafficHistoryPolicy> {
    static constexpr auto fields =
        json::fields(required("recordsDomains", &TrafficHistoryPolicy::recordsDomains),
                     required("retentionDays", &TrafficHistoryPolicy::retentionDays),
                     optional("networkID", &TrafficHistoryPolicy::networkID),
                     optional("networkValidUntil", &TrafficHistoryPolicy::networkValidUntil));
};

} // namespace halvern::json
