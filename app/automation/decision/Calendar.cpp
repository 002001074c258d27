/*
 * Reads moments, given in seconds since 1970, in a time zone. Each query first places the moment
 * as a Qt date and time, then takes either its weekday, hour and minute or the start of its day,
 * week or month. A moment or date that Qt cannot place yields nothing rather than a guess.
 */
#include "app/automation/decision/Calendar.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>

namespace halvern {

namespace {

// Qt numbers weekdays 1 Monday ... 7 Sunday; the calendar 1 Sunday ... 7 Saturday.
int weekdayOf(const QDate& date) { return date.dayOfWeek() % 7 + 1; }

// Moments beyond 10^14 seconds are refused so that the moment times 1000 stays within qint64.
// Flooring rounds toward the past, so 1.9999 s gives 1999 ms and -0.0005 s gives -1 ms.
std::optional<QDateTime> placed(double moment, const QTimeZone& zone) {
    if (!std::isfinite(moment) || std::fabs(moment) > 1e14) {
        return std::nullopt;
    }
    const auto milliseconds = static_cast<qint64>(std::floor(moment * 1000.0));
    QDateTime time = QDateTime::fromMSecsSinceEpoch(milliseconds, zone);
    if (!time.isValid()) {
        return std::nullopt;
    }
    return time;
}

std::optional<double> startOf(const QDate& date, const QTimeZone& zone) {
    // Qt's start of day is the first valid time of that date in the zone, which is not always
    // 00:00 when a transition skips midnight.
    const QDateTime start = date.startOfDay(zone);
    if (!start.isValid()) {
        return std::nullopt;
    }
    return static_cast<double>(start.toMSecsSinceEpoch()) / 1000.0;
}

} // namespace

Calendar Calendar::current() {
    Calendar calendar;
    calendar.timeZone = QTimeZone::systemTimeZone();
    // Qt counts Monday 1 to Sunday 7; % 7 + 1 turns Sunday 7 into 1 and Monday 1 into 2.
    calendar.firstWeekday = static_cast<int>(QLocale::system().firstDayOfWeek()) % 7 + 1;
    return calendar;
}

std::optional<Calendar::Components> Calendar::components(double moment) const {
    const auto time = placed(moment, timeZone);
    if (!time) {
        return std::nullopt;
    }
    return Components{weekdayOf(time->date()), time->time().hour(), time->time().minute()};
}

std::optional<double> Calendar::startOfDay(double moment) const {
    const auto time = placed(moment, timeZone);
    if (!time) {
        return std::nullopt;
    }
    return startOf(time->date(), timeZone);
}

std::optional<double> Calendar::startOfWeek(double moment) const {
    const auto time = placed(moment, timeZone);
    if (!time || firstWeekday < 1 || firstWeekday > 7) {
        return std::nullopt;
    }
    // This is the number of days back to the first weekday. Thursday 5 with weeks from Monday 2
    // gives (5 - 2 + 7) % 7 = 3; with weeks from Sunday 1 it gives 4.
    const int back = (weekdayOf(time->date()) - firstWeekday + 7) % 7;
    return startOf(time->date().addDays(-back), timeZone);
}

std::optional<double> Calendar::startOfMonth(double moment) const {
    const auto time = placed(moment, timeZone);
    if (!time) {
        return std::nullopt;
    }
    const QDate date = time->date();
    return startOf(QDate(date.year(), date.month(), 1), timeZone);
}

} // namespace halvern
