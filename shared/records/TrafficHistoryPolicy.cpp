#include "shared/records/TrafficHistoryPolicy.h"

#include "foundation/Uuid.h"

#include <algorithm>
#include <cmath>

namespace halvern {

bool TrafficHistoryPolicy::isValid() const {
    if (std::find(allowedRetentionDays.begin(), allowedRetentionDays.end(), retentionDays) ==
        allowedRetentionDays.end()) {
        return false;
    }
    if (!networkID) {
        return !networkValidUntil;
    }
    if (!Uuid::parse(*networkID)) {
        return false;
    }
    // Not compared with the current time: the extension decides how long it honours the network.
    return networkValidUntil && *networkValidUntil > 0 && std::isfinite(*networkValidUntil);
}

} // namespace halvern
