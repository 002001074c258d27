#pragma once

#include "app/automation/configuration/AutomationConfiguration.h"

#include <cstdint>

namespace halvern {

// The share of the warning threshold: usage at or above 90 % of the limit warns.
inline constexpr double quotaWarningFraction = 0.9;

// The state of a quota of `limit` bytes after `used` bytes: reached at the limit, warning from 90 %, else
// none. A limit outside 1 to 10^15 never warns nor pauses.
AutomationQuotaState quotaStateOf(std::int64_t used, std::int64_t limit);

} // namespace halvern
