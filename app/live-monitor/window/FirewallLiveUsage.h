#pragma once

#include "app/live-monitor/model/LiveProcessRate.h"

#include <QPointer>

namespace halvern {

class FirewallCoordinator;

// The live usage the monitor asks for, through the firewall coordinator: the helper's live-usage
// query of its client, turned into rows by the coordinator (none once the coordinator is gone). GUI
// thread.
class FirewallLiveUsage final : public LiveUsageProvider {
public:
    explicit FirewallLiveUsage(FirewallCoordinator& firewall);

    void requestLiveUsage(double since, double until,
                          std::function<void(std::optional<TrafficBridgeUsageReply>)> completion) override;
    std::vector<LiveProcessRate> liveProcessSummaries(const TrafficBridgeUsageReply& reply,
                                                      std::optional<std::size_t> limit, double span) override;

    FirewallCoordinator* coordinator() const;

private:
    // Held as its base, so that users of this header need not see the coordinator's.
    const QPointer<QObject> firewallObject;
    FirewallCoordinator* const firewall;
};

} // namespace halvern
