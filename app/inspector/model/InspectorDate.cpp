/*
 * Formats helper-supplied times in the local time zone with fixed patterns, choosing Russian or US
 * English from the interface language at each call.
 */
#include "app/inspector/model/InspectorDate.h"

#include "app/localization/L10n.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace halvern {

namespace {

// The times come from the helper: beyond about 270,000 years either way a date means nothing, and the
// conversion stays defined.
QDateTime localDate(double secondsSince1970) {
    constexpr double limit = 8.0e12;
    // NaN and infinities become the epoch itself. The clamp keeps the milliseconds within plus or
    // minus 8e15, well inside qint64, so the rounding and the cast stay defined.
    const double seconds = std::isfinite(secondsSince1970) ? std::clamp(secondsSince1970, -limit, limit) : 0.0;
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(seconds * 1000.0))).toLocalTime();
}

std::string format(double secondsSince1970, const QString& russianFormat, const QString& englishFormat) {
    const auto date = localDate(secondsSince1970);
    // Any language other than Russian gets the en_US patterns.
    if (L10n::currentLanguage() == HalvernLanguage::russian) {
        return QLocale(QLocale::Russian, QLocale::Russia).toString(date, russianFormat).toStdString();
    }
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(date, englishFormat).toStdString();
}

} // namespace

std::string formatInspectorDate(double secondsSince1970) {
    // The quoted 'г.' is literal text in the Russian pattern; AP prints the AM or PM marker.
    return format(secondsSince1970, QStringLiteral("d MMM yyyy 'г.', H:mm"), QStringLiteral("MMM d, yyyy, h:mm AP"));
}

std::string formatInspectorTime(double secondsSince1970) {
    return format(secondsSince1970, QStringLiteral("H:mm:ss"), QStringLiteral("h:mm:ss AP"));
}

} // namespace halvern
