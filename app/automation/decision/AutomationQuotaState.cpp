#include "app/automation/decision/AutomationQuotaState.h"

#include <algorithm>

namespace halvern {

AutomationQuotaState quotaStateOf(std::int64_t used, std::int64_t limit) {
    // In unsigned arithmetic the limit minus one wraps for 0 and below instead of overflowing, so one
    // comparison keeps every limit outside 1 to 10^15 out.
    if (static_cast<std::uint64_t>(limit) - 1u > static_cast<std::uint64_t>(maximumQuotaBytes) - 1u) {
        return AutomationQuotaState::none;
    }
    if (used >= limit) {
        return AutomationQuotaState::reached;
    }
    if (static_cast<double>(std::max<std::int64_t>(used, 0)) >= static_cast<double>(limit) * quotaWarningFraction) {
        return AutomationQuotaState::warning;
    }
    return AutomationQuotaState::none;
}

} // namespace halvern
