#pragma once

#include <string>

namespace halvern {

// When a server or process last transferred data: day, abbreviated month, year, hour and minute in the
// conventions of the interface language's locale (en_US or ru_RU, read at every call), in the local
// time zone.
std::string formatInspectorDate(double secondsSince1970);

// The time of day of a sample: hour, minute and second in the same conventions.
std::string formatInspectorTime(double secondsSince1970);

} // namespace halvern
