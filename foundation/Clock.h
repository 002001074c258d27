#pragma once

// The two epochs of the records: seconds since 1970 for traffic times, and the 2001 reference date of the
// ownership records' dates. The clocks themselves are platform/dispatch's, which tests can drive.
namespace halvern::clock {

// Seconds between 1970-01-01 and 2001-01-01 00:00:00 UTC.
inline constexpr double referenceDateOffset = 978'307'200.0;

inline constexpr double toReferenceDate(double secondsSince1970) { return secondsSince1970 - referenceDateOffset; }
inline constexpr double fromReferenceDate(double secondsSince2001) { return secondsSince2001 + referenceDateOffset; }

} // namespace halvern::clock
