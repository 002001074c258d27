#pragma once

namespace halvern {

// The start of the calendar year that holds `now` (seconds since 1970), in the process's time
// zone; `now` itself when the calendar cannot tell.
double calendarYearStart(double now);

} // namespace halvern
