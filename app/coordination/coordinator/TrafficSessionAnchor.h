#pragma once

#include "app/coordination/coordinator/TrafficByteTotals.h"

#include <map>
#include <optional>
#include <string>

namespace halvern {

// The running traffic session: when it began and, per identifier, the bytes that the ledger minute
// holding that moment already had then, which the session's totals leave out.
struct TrafficSessionAnchor {
    // Seconds since 1970.
    double startedAt = 0;
    std::map<std::string, TrafficByteTotals> activationMinuteBaseline;

    friend bool operator==(const TrafficSessionAnchor&, const TrafficSessionAnchor&) = default;

    // The stored JSON: {"startedAt": seconds since 1 January 2001, "activationMinuteBaseline":
    // {identifier: {"inbound", "outbound"}}}. Nothing when a time is not finite.
    std::optional<std::string> encoded() const;
    // Nothing for anything but such a document.
    static std::optional<TrafficSessionAnchor> decode(std::string_view json);
};

} // namespace halvern
