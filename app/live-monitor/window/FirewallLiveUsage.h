#pragma once

#include "app/live-monitor/model/LiveProcessRate.h"

#include <QPointer>

namespace halvern {

class FirewallCoordinator;

// The live usage the monitor asks for: the helper's live-usage query of its client, turned into rows by
// the firewall coordinator (none once the coordinator is gone). GUI thread.
class FirewallLiveUsage final : public LiveUsageProvider {
public:
    using Request = std::function<void(double since, double until,
                                       std::function<void(std::optional<TrafficBridgeUsageReply>)>)>;

    FirewallLiveUsage(FirewallCoordinator& firewall, Request requestLiveUsage);

    void requestLiveUsage(double since, double until,
                          std::function<void(std::optional<TrafficBridgeUsageReply>)> completion) override;
    std::vector<LiveProcessRate> liveProcessSummaries(const TrafficBridgeUsageReply& reply,
                                                      std::optional<std::size_t> limit, double span) override;
    // The start of the period the coordinator's usage request counts from.
    std::optional<double> periodStart() const override;

    FirewallCoordinator* coordinator() const;

private:
    // Held as its base, so that users of this header need not see the coordinator's.
    const QPointer<QObject> firewallObject;
    FirewallCoordinator* const firewall;
    const Request request;
};

} // namespace halvern
