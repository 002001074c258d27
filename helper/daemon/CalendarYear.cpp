/*
 * Finds local midnight on January 1 of `now`'s year: localtime_r splits the time, the fields are
 * reset, and mktime rebuilds it. Any failing step returns `now`.
 */
#include "helper/daemon/CalendarYear.h"

#include <cmath>
#include <ctime>

namespace halvern {

double calendarYearStart(double now) {
    if (!std::isfinite(now) || std::fabs(now) > 1e15) {
        return now;
    }
    // The time zone may have changed since the last call.
    ::tzset();
    const auto seconds = static_cast<std::time_t>(std::floor(now));
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        return now;
    }
    local.tm_mon = 0;
    local.tm_mday = 1;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // -1 lets mktime decide whether daylight saving applies on January 1.
    local.tm_isdst = -1;
    const std::time_t start = std::mktime(&local);
    if (start == static_cast<std::time_t>(-1)) {
        return now;
    }
    return static_cast<double>(start);
}

} // namespace halvern
