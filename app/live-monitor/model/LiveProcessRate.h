#pragma once

#include "app/coordination/coordinator/LiveProcessRate.h"
#include "shared/bridge/TrafficBridgeUsageReply.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

// What the live monitor uses of the firewall coordinator: the helper's live usage and the panel's
// rows for it.
class LiveUsageProvider {
public:
    virtual ~LiveUsageProvider() = default;
    // The helper's live usage between two times (seconds since 1970). The completion runs exactly
    // once, on the GUI thread; with nothing when there is no usable reply.
    virtual void requestLiveUsage(double since, double until,
                                  std::function<void(std::optional<TrafficBridgeUsageReply>)> completion) = 0;
    // The firewall coordinator's rows of a reply: bytes over `span` seconds as rates, busiest first.
    virtual std::vector<LiveProcessRate> liveProcessSummaries(const TrafficBridgeUsageReply& reply,
                                                              std::optional<std::size_t> limit, double span) = 0;
    // When the period whose totals the panel shows began (seconds since 1970; a session's start, midnight),
    // if there is one. The busiest processes are counted from no earlier, so that none of them shows more
    // for its window than the panel's total of that period holds.
    virtual std::optional<double> periodStart() const { return std::nullopt; }
};

} // namespace halvern
