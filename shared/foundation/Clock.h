#pragma once

// The clocks the records use: wall-clock seconds since 1970 for traffic times, the system's
// uptime (monotonic, seconds since boot) for caches and time-outs, and the 2001 reference date
// of the ownership records' dates.
namespace halvern::clock {

// Seconds since 1970-01-01 00:00 UTC.
double wallNow();

// Seconds since boot on a clock that never goes back.
double uptimeNow();

// Seconds between 1970-01-01 and 2001-01-01 00:00:00 UTC.
inline constexpr double referenceDateOffset = 978'307'200.0;

inline constexpr double toReferenceDate(double secondsSince1970) { return secondsSince1970 - referenceDateOffset; }
inline constexpr double fromReferenceDate(double secondsSince2001) { return secondsSince2001 + referenceDateOffset; }

} // namespace halvern::clock
