/*
 * Builds usage replies and a reduced speed-test plan for the tests. It also builds the
 * CoordinatorFixture's coordinator, whose environment wires in fake counters, the fixture's
 * settings, two manual clocks and a fake path monitor.
 */
#include "app/live-monitor/model/tests/LiveMonitorTestSupport.h"

namespace halvern::testing {

TrafficBridgeUsageReply usageReply(const std::map<std::string, std::pair<std::int64_t, std::int64_t>>& totals) {
    TrafficBridgeUsageReply reply;
    for (const auto& [identifier, bytes] : totals) {
        // Each pair is copied as (inbound, outbound) totals for its identifier.
        reply.totalsByIdentifier[identifier] = {bytes.first, bytes.second};
    }
    return reply;
}

NetworkReachabilityProbe::SpeedTestPlan smallPlan() {
    NetworkReachabilityProbe::SpeedTestPlan plan;
    plan.downloadBytesPerRequest = 400'000;
    plan.uploadBytesPerRequest = 100'000;
    plan.routeTimeout = 20;
    plan.transferTimeout = 20;
    return plan;
}

CoordinatorFixture::CoordinatorFixture() {
    LiveMonitorCoordinator::Environment environment;
    environment.counters = counters;
    environment.settings = &settings;
    environment.wallClock = wall.function();
    environment.monotonicClock = monotonic.function();
    // Counts starts and keeps the handler so tests can push path statuses and check the monitor
    // was started once.
    environment.startPathMonitor = [this](std::function<void(LivePathStatus)> handler) {
        ++pathMonitorStarts;
        pathHandler = std::move(handler);
    };
    // A one-day interval keeps the timer from firing during a test, so ticks happen only through
    // explicit tick() calls.
    environment.tickIntervalMilliseconds = 24 * 3600 * 1000;
    environment.speedTestPlan = smallPlan();
    // The coordinator keeps a pointer to `settings`. Members are destroyed in reverse order, so
    // `settings`, declared before `coordinator`, outlives it.
    coordinator = std::make_unique<LiveMonitorCoordinator>(std::move(environment));
}

} // namespace halvern::testing
