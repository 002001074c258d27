/*
 * Turns a speed-test state into its localized status line and, for a result, its rate line.
 */
#include "app/live-monitor/model/SpeedTestState.h"

#include "app/live-monitor/model/LiveRateText.h"
#include "app/localization/L10n.h"

namespace halvern {

std::string SpeedTestState::statusText(const std::string& serviceName) const {
    switch (kind) {
    case Kind::idle:
        return L10n::text("Loads connection · up to 125 MB");
    case Kind::preparing:
        return L10n::text("Checking speed-test route…");
    case Kind::measuring:
        // The percent is inserted as a plain integer, for example "42".
        return L10n::text("Loading connection via {0} ({1}%)", {serviceName, std::to_string(progress)});
    case Kind::result:
        return L10n::text("Measured on current route via {0}", {serviceName});
    case Kind::failed:
        return L10n::text("Speed-test server unavailable");
    }
    // Reached only for a value outside the enumeration, which gets an empty line.
    return {};
}

std::optional<std::string> SpeedTestState::resultText() const {
    if (kind != Kind::result) {
        return std::nullopt;
    }
    // Down comes before up, each formatted by formatLiveRate.
    return L10n::text("↓ {0}   ↑ {1}", {formatLiveRate(downloadPerSecond), formatLiveRate(uploadPerSecond)});
}

} // namespace halvern
