/*
 * Adapts a firewall coordinator and a request function to the live-usage provider interface. The
 * request function fetches raw usage replies. The coordinator, checked through a guarded pointer
 * on each call, turns those replies into rows and gives the period start. Once the coordinator is
 * destroyed, the calls that rely on it return empty results.
 */
#include "app/live-monitor/window/FirewallLiveUsage.h"

#include "app/coordination/coordinator/FirewallCoordinator.h"

namespace halvern {

FirewallLiveUsage::FirewallLiveUsage(FirewallCoordinator& firewall, Request requestLiveUsage)
    : firewallObject(&firewall), firewall(&firewall), request(std::move(requestLiveUsage)) {}

FirewallCoordinator* FirewallLiveUsage::coordinator() const {
    // The raw pointer is handed out only while the guarded pointer still tracks the coordinator.
    return firewallObject ? firewall : nullptr;
}

void FirewallLiveUsage::requestLiveUsage(double since, double until,
                                         std::function<void(std::optional<TrafficBridgeUsageReply>)> completion) {
    if (request) {
        request(since, until, std::move(completion));
    } else {
        // With no request function the completion still runs at once with no reply, so the caller
        // always hears back.
        completion(std::nullopt);
    }
}

std::vector<LiveProcessRate> FirewallLiveUsage::liveProcessSummaries(const TrafficBridgeUsageReply& reply,
                                                                     std::optional<std::size_t> limit, double span) {
    if (!firewallObject) {
        return {};
    }
    return firewall->liveProcessSummaries(reply, limit, span);
}

std::optional<double> FirewallLiveUsage::periodStart() const {
    if (!firewallObject) {
        return std::nullopt;
    }
    return firewall->makeTrafficUsageRequest().start;
}

} // namespace halvern
