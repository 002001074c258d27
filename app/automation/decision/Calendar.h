#pragma once

#include <QTimeZone>

#include <optional>

namespace halvern {

// The calendar that schedules and quota cycles are read in: a time zone and the first day of the week.
// Weekdays are numbered 1 Sunday ... 7 Saturday. Moments are seconds since 1970.
struct Calendar {
    QTimeZone timeZone = QTimeZone::utc();
    // 1 Sunday ... 7 Saturday.
    int firstWeekday = 1;

    // The user's calendar now: the system's time zone and the first weekday of the system's locale.
    static Calendar current();

    struct Components {
        int weekday = 1; // 1 Sunday ... 7 Saturday
        int hour = 0;
        int minute = 0;
    };
    // The weekday, hour and minute of the moment in this calendar's time zone; nothing when the moment
    // cannot be placed in it.
    std::optional<Components> components(double moment) const;

    // The start of the day, week (from firstWeekday) or month that contains the moment; nothing when
    // the calendar cannot give it.
    std::optional<double> startOfDay(double moment) const;
    std::optional<double> startOfWeek(double moment) const;
    std::optional<double> startOfMonth(double moment) const;
};

} // namespace halvern
