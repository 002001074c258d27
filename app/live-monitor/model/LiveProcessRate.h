#pragma once

#include "shared/bridge/TrafficBridgeUsageReply.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

// One identifier's traffic from a live-usage reply, under the name of its row in the panel.
struct LiveProcessRate {
    std::string id;
    std::string name;
    std::optional<std::string> applicationPath;
    // A symbol name.
    std::string symbol;
    std::int64_t totalBytes = 0;
    std::int64_t inboundPerSecond = 0;
    std::int64_t outboundPerSecond = 0;

    friend bool operator==(const LiveProcessRate&, const LiveProcessRate&) = default;
};

// The panel row that represents a traffic identifier.
struct LiveProcessOwner {
    std::string id;
    std::string name;
    std::string symbol;
    std::optional<std::string> applicationPath;
};

// The entries of a usage reply for a span of seconds: each identifier with traffic merged under the
// row that represents it (`ownerOf`; without one the identifier stands for itself with the symbol
// "app.fill"), bytes over the span as rates, busiest first, at most `limit` entries. Negative counts
// are taken as 0 and every sum saturates, whatever the reply holds. A span of 0 or less gives none.
std::vector<LiveProcessRate> makeLiveProcessRates(
    const TrafficBridgeUsageReply& reply, const std::function<std::optional<LiveProcessOwner>(const std::string&)>& ownerOf,
    std::optional<std::size_t> limit, double span);

// What the live monitor uses of the firewall coordinator: the helper's live usage and its rows.
class LiveUsageProvider {
public:
    virtual ~LiveUsageProvider() = default;
    // The helper's live usage between two times (seconds since 1970). The completion runs exactly
    // once, on the GUI thread, never before the call returns; with nothing when there is no usable reply.
    virtual void requestLiveUsage(double since, double until,
                                  std::function<void(std::optional<TrafficBridgeUsageReply>)> completion) = 0;
    // makeLiveProcessRates with the panel's rows as owners.
    virtual std::vector<LiveProcessRate> liveProcessSummaries(const TrafficBridgeUsageReply& reply,
                                                              std::optional<std::size_t> limit, double span) = 0;
};

} // namespace halvern
