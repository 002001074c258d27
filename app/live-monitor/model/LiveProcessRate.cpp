/*
 * Turns a helper usage reply into per-owner rates. Each identifier's byte totals are clamped at
 * zero, grouped under the owner that ownerOf maps them to, and summed with saturation. The sums
 * are then divided by the span, sorted busiest first by combined rate and cut to the limit.
 */
#include "app/live-monitor/model/LiveProcessRate.h"

#include "shared/foundation/Saturating.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace halvern {
namespace {

// Truncates toward zero, so 3 bytes over 2 seconds gives 1. A quotient at or above 9.2e18 is
// clamped to the int64 maximum before the conversion.
std::int64_t perSecond(std::int64_t bytes, double span) {
    const double rate = std::trunc(static_cast<double>(bytes) / span);
    if (!(rate < 9.2e18)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(rate);
}

} // namespace

std::vector<LiveProcessRate> makeLiveProcessRates(
    const TrafficBridgeUsageReply& reply, const std::function<std::optional<LiveProcessOwner>(const std::string&)>& ownerOf,
    std::optional<std::size_t> limit, double span) {
    // A zero, negative or NaN span gives no rows instead of dividing by it.
    if (!(span > 0)) {
        return {};
    }
    struct Merged {
        LiveProcessOwner owner;
        std::int64_t inbound = 0;
        std::int64_t outbound = 0;
    };
    std::map<std::string, Merged> merged;
    for (const auto& [identifier, totals] : reply.totalsByIdentifier) {
        const auto inbound = std::max<std::int64_t>(totals.inbound, 0);
        const auto outbound = std::max<std::int64_t>(totals.outbound, 0);
        // An identifier whose clamped totals add up to nothing moved is skipped.
        if (saturatingAdd(inbound, outbound) < 1) {
            continue;
        }
        // An identifier that ownerOf cannot map, or any identifier when no function is given,
        // becomes its own owner, named by the identifier itself.
        auto owner = ownerOf ? ownerOf(identifier) : std::nullopt;
        if (!owner) {
            owner = LiveProcessOwner{identifier, identifier, "app.fill", std::nullopt};
        }
        // Several identifiers of one owner merge into one entry, which keeps the owner details of
        // the first identifier met in map order.
        auto [entry, added] = merged.try_emplace(owner->id, Merged{*owner});
        entry->second.inbound = saturatingAdd(entry->second.inbound, inbound);
        entry->second.outbound = saturatingAdd(entry->second.outbound, outbound);
    }
    std::vector<LiveProcessRate> rates;
    for (auto& [id, entry] : merged) {
        rates.push_back({id, entry.owner.name, entry.owner.applicationPath, entry.owner.symbol,
                         saturatingAdd(entry.inbound, entry.outbound), perSecond(entry.inbound, span),
                         perSecond(entry.outbound, span)});
    }
    // The sort is stable, so owners with equal rates keep the map's ascending id order.
    std::stable_sort(rates.begin(), rates.end(), [](const auto& a, const auto& b) {
        return saturatingAdd(a.inboundPerSecond, a.outboundPerSecond)
               > saturatingAdd(b.inboundPerSecond, b.outboundPerSecond);
    });
    if (limit && rates.size() > *limit) {
        rates.resize(*limit);
    }
    return rates;
}

} // namespace halvern
