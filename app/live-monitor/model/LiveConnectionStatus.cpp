/*
 * Turns the state of a connection check into the status line and tint the live monitor shows. It
 * also reduces a finished check's probe results to online, partial or failed. Online statuses fall
 * into three latency tiers, and the tier picks both the phrase and the colour, so the text and
 * tint always agree.
 */
#include "app/live-monitor/model/LiveConnectionStatus.h"

#include "app/localization/L10n.h"

#include <algorithm>

namespace halvern {
namespace {

enum class LatencyTier { fast, slow, verySlow };

// Below 351 ms is fast, 351 to 999 ms is slow, and 1000 ms or more is very slow; for example 350 →
// fast, 351 → slow, 1000 → very slow. Negative values count as fast.
LatencyTier tierOf(int latency) {
    if (latency < 351) {
        return LatencyTier::fast;
    }
    return latency < 1000 ? LatencyTier::slow : LatencyTier::verySlow;
}

} // namespace

std::string LiveConnectionStatus::title() const {
    switch (kind) {
    case Kind::idle:
        return L10n::text("Connection not checked");
    case Kind::checking:
        return L10n::text("Checking connection…");
    case Kind::failed:
        return L10n::text("No internet connection");
    case Kind::partial:
        // The same text in both languages.
        return "Connection unstable · " + std::to_string(references) + "/" + std::to_string(checked);
    case Kind::online: {
        // The phrases are indexed by the tier's enum value, so their order must follow fast, slow,
        // verySlow. For example, latency 420 gives the translated "Web response slow" followed by
        // " · 420 ms".
        static constexpr const char* phrases[] = {"Web response", "Web response slow", "Web response very slow"};
        return L10n::text(phrases[static_cast<int>(tierOf(latency))]) + " · " + std::to_string(latency) + " ms";
    }
    }
    // Reached only for a kind value outside the listed cases.
    return {};
}

LiveStatusTint LiveConnectionStatus::tint() const {
    switch (kind) {
    case Kind::online:
        switch (tierOf(latency)) {
        case LatencyTier::fast:
            return LiveStatusTint::green;
        case LatencyTier::slow:
            return LiveStatusTint::amber;
        case LatencyTier::verySlow:
            return LiveStatusTint::red;
        }
        break;
    case Kind::partial:
        return LiveStatusTint::orange;
    case Kind::idle:
        return LiveStatusTint::secondary;
    case Kind::checking:
        return LiveStatusTint::accent;
    case Kind::failed:
        return LiveStatusTint::red;
    }
    return LiveStatusTint::secondary;
}

LiveConnectionStatus connectionStatusOf(const std::vector<ReferenceProbe>& probes) {
    // An empty probe list also gives zero passes and so ends as failed.
    const auto passed = static_cast<int>(std::count_if(probes.begin(), probes.end(), [](const auto& p) { return p.passed; }));
    if (passed == 0) {
        return LiveConnectionStatus::failed();
    }
    const auto checked = static_cast<int>(probes.size());
    if (passed < checked) {
        return LiveConnectionStatus::partial(passed, checked);
    }
    std::vector<int> latencies;
    for (const auto& probe : probes) {
        if (probe.passed && probe.latency) {
            latencies.push_back(*probe.latency);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    // After sorting, this takes the middle element, and for an even count the upper one: [120,
    // 200, 480] → 200, [100, 300] → 300. When no passed probe has a latency, the median is 0.
    const int median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    return LiveConnectionStatus::online(median, checked);
}

} // namespace halvern
