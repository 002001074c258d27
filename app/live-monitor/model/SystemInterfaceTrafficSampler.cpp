/*
 * Measures interface traffic by comparing each counter reading with the previous one. Per
 * interface it takes the inbound and outbound deltas, keeps the interface with the largest sum and
 * divides both of its deltas by the elapsed time, which is at least 0.1 s. Each sample replaces
 * the baseline, so every rate covers the time since the last call.
 */
#include "app/live-monitor/model/SystemInterfaceTrafficSampler.h"

#include "foundation/Saturating.h"

#include <algorithm>
#include <limits>

namespace halvern {
namespace {

std::int64_t difference(std::uint64_t current, std::uint64_t previous) {
    // A counter that went back counts as 0 rather than as a huge unsigned difference.
    if (current < previous) {
        return 0;
    }
    return static_cast<std::int64_t>(std::min<std::uint64_t>(current - previous, std::numeric_limits<std::int64_t>::max()));
}

std::int64_t perSecond(std::int64_t bytes, double seconds) {
    // Callers pass at least 0.1 s, so the division is bounded. 500,000 bytes after 0.05 s count as
    // 0.1 s and give 5,000,000.
    const double rate = static_cast<double>(bytes) / seconds;
    if (!(rate < 9.2e18)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(rate);
}

} // namespace

SystemInterfaceTrafficSampler::SystemInterfaceTrafficSampler(std::shared_ptr<app::InterfaceCounterSource> counters,
                                                             std::function<double()> clock)
    : counters(std::move(counters)), clock(std::move(clock)) {}

void SystemInterfaceTrafficSampler::resetBaseline() {
    baseline = counters->read();
    baselineTime = clock();
}

std::optional<SystemInterfaceTrafficSampler::Rates> SystemInterfaceTrafficSampler::sample() {
    auto current = counters->read();
    const double now = clock();
    const double elapsed = std::max(now - baselineTime, shortestInterval);
    std::optional<std::pair<std::int64_t, std::int64_t>> busiest;
    for (const auto& [name, counter] : current) {
        const auto previous = baseline.find(name);
        if (previous == baseline.end()) {
            // An interface missing from the baseline is skipped this time.
            continue;
        }
        const auto inbound = difference(counter.inbound, previous->second.inbound);
        const auto outbound = difference(counter.outbound, previous->second.outbound);
        // The comparison is strict, so on equal sums the interface first in name order stays.
        if (!busiest || saturatingAdd(inbound, outbound) > saturatingAdd(busiest->first, busiest->second)) {
            busiest = {inbound, outbound};
        }
    }
    // The baseline moves on even when no interface qualified.
    baseline = std::move(current);
    baselineTime = now;
    if (!busiest) {
        return std::nullopt;
    }
    return Rates{perSecond(busiest->first, elapsed), perSecond(busiest->second, elapsed)};
}

} // namespace halvern
