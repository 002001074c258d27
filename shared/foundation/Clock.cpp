/*
 * Converts the POSIX realtime and monotonic clocks into fractional seconds for wall time and
 * uptime.
 */
#include "shared/foundation/Clock.h"

#include <time.h>

namespace halvern::clock {
namespace {

double read(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    // Nanoseconds over 1e9 give the fraction: 5 s and 250000000 ns read as 5.25.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

double wallNow() { return read(CLOCK_REALTIME); }

double uptimeNow() { return read(CLOCK_MONOTONIC); }

} // namespace halvern::clock
