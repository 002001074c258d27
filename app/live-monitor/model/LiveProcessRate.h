#pragma once

#include "shared/bridge/TrafficBridgeUsageReply.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The row type belongs to the firewall coordinator; until that folder is part of the tree the same
// record is declared here.
#if __has_include("app/coordination/coordinator/LiveProcessRate.h")
#include "app/coordination/coordinator/LiveProcessRate.h"
#else
namespace halvern {

// One identifier's traffic from a live-usage reply, under the name of its row in the panel.
struct LiveProcessRate {
    std::string id;
    std::string name;
    std::optional<std::string> applicationPath;
    std::string symbol;
    std::int64_t totalBytes = 0;
    std::int64_t inboundPerSecond = 0;
    std::int64_t outboundPerSecond = 0;

    friend bool operator==(const LiveProcessRate&, const LiveProcessRate&) = default;
};

} // namespace halvern
#endif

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
};

} // namespace halvern
