#pragma once

#include "app/live-monitor/model/LiveMonitorCoordinator.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/url-session/testing/LocalHttpServer.h"
#include "tests/support/TemporaryRoot.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace halvern::testing {

// A clock that moves only when the test moves it.
struct ManualClock {
    std::shared_ptr<double> seconds;
    explicit ManualClock(double start) : seconds(std::make_shared<double>(start)) {}
    std::function<double()> function() const {
        return [seconds = seconds] { return *seconds; };
    }
    void advance(double by) const { *seconds += by; }
    double now() const { return *seconds; }
};

// The firewall coordinator's live usage: each request waits until the test answers it.
class FakeLiveUsage : public LiveUsageProvider {
public:
    struct Request {
        double since = 0;
        double until = 0;
        std::function<void(std::optional<TrafficBridgeUsageReply>)> completion;
    };

    void requestLiveUsage(double since, double until,
                          std::function<void(std::optional<TrafficBridgeUsageReply>)> completion) override {
        requests.push_back({since, until, std::move(completion)});
    }
    std::vector<LiveProcessRate> liveProcessSummaries(const TrafficBridgeUsageReply& reply,
                                                      std::optional<std::size_t> limit, double span) override {
        // Each identifier its own row, named after itself, busiest first.
        std::vector<LiveProcessRate> rates;
        for (const auto& [id, bytes] : reply.totalsByIdentifier) {
            rates.push_back({id, id, std::nullopt, "app.fill", bytes.inbound + bytes.outbound,
                             static_cast<std::int64_t>(bytes.inbound / span),
                             static_cast<std::int64_t>(bytes.outbound / span)});
        }
        std::stable_sort(rates.begin(), rates.end(), [](const auto& a, const auto& b) {
            return a.inboundPerSecond + a.outboundPerSecond > b.inboundPerSecond + b.outboundPerSecond;
        });
        return rates;
    }

    std::optional<double> periodStart() const override { return panelPeriodStart; }

    // Answers the oldest open request.
    void answer(std::optional<TrafficBridgeUsageReply> reply) {
        auto request = std::move(requests.front());
        requests.pop_front();
        request.completion(std::move(reply));
    }

    std::deque<Request> requests;
    // When the period the panel shows began; none by default.
    std::optional<double> panelPeriodStart;
};

// A usage reply of identifiers and their (inbound, outbound) bytes.
TrafficBridgeUsageReply usageReply(const std::map<std::string, std::pair<std::int64_t, std::int64_t>>& totals);

// A coordinator on fake counters, manual clocks, the settings of a temporary root and a fake path
// monitor; its timer never fires by itself during a test.
struct CoordinatorFixture {
    CoordinatorFixture();

    TemporaryRoot root;
    app::Settings settings{defaults::Defaults::standard()};
    std::shared_ptr<app::FakeInterfaceCounters> counters = std::make_shared<app::FakeInterfaceCounters>();
    ManualClock wall{1'700'000'000.0};
    ManualClock monotonic{1000.0};
    int pathMonitorStarts = 0;
    std::function<void(LivePathStatus)> pathHandler;
    std::shared_ptr<FakeLiveUsage> usage = std::make_shared<FakeLiveUsage>();
    std::unique_ptr<LiveMonitorCoordinator> coordinator;

    void advance(double seconds) {
        wall.advance(seconds);
        monotonic.advance(seconds);
    }
};

// A speed-test plan small enough for a test.
NetworkReachabilityProbe::SpeedTestPlan smallPlan();

} // namespace halvern::testing
