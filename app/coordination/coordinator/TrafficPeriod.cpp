/*
 * Gives each traffic period its raw text, its localized title and the moment at which it starts.
 * Text converts back by trying every period in allTrafficPeriods against toText, and title looks
 * the same raw text up through L10n. startDate subtracts a fixed span for the hour periods. For
 * the others it finds the local day that holds the date, then steps back to the start of the week,
 * month or year.
 */
#include "app/coordination/coordinator/TrafficPeriod.h"

#include "app/localization/L10n.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>

namespace halvern {

std::string_view toText(TrafficPeriod period) {
    switch (period) {
    case TrafficPeriod::session:
        return "This Session";
    case TrafficPeriod::lastHour:
        return "Last Hour";
    case TrafficPeriod::last3Hours:
        return "Last 3 Hours";
    case TrafficPeriod::last6Hours:
        return "Last 6 Hours";
    case TrafficPeriod::last12Hours:
        return "Last 12 Hours";
    case TrafficPeriod::today:
        return "Today";
    case TrafficPeriod::week:
        return "This Week";
    case TrafficPeriod::month:
        return "This Month";
    case TrafficPeriod::year:
        return "This Year";
    }
    // Reached only for a value outside the enumerators, and then it falls back to the text for
    // today.
    return "Today";
}

std::optional<TrafficPeriod> trafficPeriodFromText(std::string_view text) {
    for (const auto period : allTrafficPeriods) {
        if (toText(period) == text) {
            return period;
        }
    }
    return std::nullopt;
}

std::string title(TrafficPeriod period) {
    return L10n::lookup(toText(period));
}

namespace {

// Local midnight of the day, converted to seconds with the milliseconds kept as a fraction.
double secondsOf(const QDate& day) {
    return static_cast<double>(day.startOfDay().toMSecsSinceEpoch()) / 1000.0;
}

} // namespace

double startDate(TrafficPeriod period, double date) {
    switch (period) {
    case TrafficPeriod::lastHour:
        return date - 3600;
    case TrafficPeriod::last3Hours:
        return date - 10'800;
    case TrafficPeriod::last6Hours:
        return date - 21'600;
    case TrafficPeriod::last12Hours:
        return date - 43'200;
    default:
        break;
    }
    // A date that is NaN or infinite cannot become a calendar day, so it comes back unchanged, as
    // does one outside the range of valid dates.
    if (!std::isfinite(date)) {
        return date;
    }
    const QDate day =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(date * 1000.0))).toLocalTime().date();
    if (!day.isValid()) {
        return date;
    }
    switch (period) {
    case TrafficPeriod::week: {
        // The week starts on the locale's first day.
        const int first = static_cast<int>(QLocale::system().firstDayOfWeek());
        // The +7 keeps the difference non-negative. With a Monday-first locale (first = 1), a
        // Wednesday (3) gives (3 - 1 + 7) % 7 = 2 days back, and a Sunday (7) gives 6.
        const int back = (day.dayOfWeek() - first + 7) % 7;
        return secondsOf(day.addDays(-back));
    }
    case TrafficPeriod::month:
        return secondsOf(QDate(day.year(), day.month(), 1));
    case TrafficPeriod::year:
        return secondsOf(QDate(day.year(), 1, 1));
    // Today, session and any other period start at local midnight of the day.
    default:
        return secondsOf(day);
    }
}

} // namespace halvern
