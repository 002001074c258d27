#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace halvern {

// The period over which traffic is shown.
enum class TrafficPeriod { session, lastHour, last3Hours, last6Hours, last12Hours, today, week, month, year };

inline constexpr std::array<TrafficPeriod, 9> allTrafficPeriods{
    TrafficPeriod::session,     TrafficPeriod::lastHour, TrafficPeriod::last3Hours,
    TrafficPeriod::last6Hours,  TrafficPeriod::last12Hours, TrafficPeriod::today,
    TrafficPeriod::week,        TrafficPeriod::month,    TrafficPeriod::year};

// The raw value ("This Session", "Last Hour", ...), which is also the English title phrase.
std::string_view toText(TrafficPeriod period);
// Exact match of a raw value; anything else gives nothing.
std::optional<TrafficPeriod> trafficPeriodFromText(std::string_view text);

// The raw value in the interface language.
std::string title(TrafficPeriod period);

// The start of the period that contains `date` (seconds since 1970), day, week, month and year taken
// in the local calendar. The session period starts with the day; the coordinator uses the running
// session's own start where there is one.
double startDate(TrafficPeriod period, double date);

} // namespace halvern
