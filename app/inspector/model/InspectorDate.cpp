#include "app/inspector/model/InspectorDate.h"

#include "app/localization/L10n.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace halvern {

std::string formatInspectorDate(double secondsSince1970) {
    // Beyond about 270,000 years either way a date means nothing; keep the conversion defined.
    constexpr double limit = 8.0e12;
    const double seconds = std::isfinite(secondsSince1970) ? std::clamp(secondsSince1970, -limit, limit) : 0.0;
    const auto milliseconds = static_cast<qint64>(std::llround(seconds * 1000.0));
    const auto date = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
    if (L10n::currentLanguage() == HalvernLanguage::russian) {
        const QLocale locale(QLocale::Russian, QLocale::Russia);
        return locale.toString(date, QStringLiteral("d MMM yyyy 'г.', H:mm")).toStdString();
    }
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    return locale.toString(date, QStringLiteral("MMM d, yyyy, h:mm AP")).toStdString();
}

} // namespace halvern
