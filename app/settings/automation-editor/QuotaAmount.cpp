#include "app/settings/automation-editor/QuotaAmount.h"

namespace halvern::quota_amount {

namespace {

bool isGroupSeparator(QChar character, const QLocale& locale) {
    const QString group = locale.groupSeparator();
    if (group.size() == 1 && character == group.front()) {
        return true;
    }
    // Locales that group with a (narrow) no-break space are typed with an ordinary one as well.
    const bool spaceGroups = group == QStringLiteral("\u00A0") || group == QStringLiteral("\u202F");
    return spaceGroups && (character == u' ' || character == u'\u00A0' || character == u'\u202F');
}

} // namespace

std::optional<std::int64_t> bytesFromText(const QString& typed, const QLocale& locale) {
    const QString text = typed.trimmed();
    const QString decimal = locale.decimalPoint();
    if (text.isEmpty() || decimal.size() != 1) {
        return std::nullopt;
    }
    // Integer part: significant digits only, at most seven (1,000,000 is the largest amount).
    std::int64_t whole = 0;
    int wholeDigits = 0;
    int position = 0;
    bool sawDigit = false;
    for (; position < text.size() && text[position] != decimal.front(); ++position) {
        const QChar character = text[position];
        if (character >= u'0' && character <= u'9') {
            sawDigit = true;
            if (whole == 0 && character == u'0') {
                continue;
            }
            if (++wholeDigits > 7) {
                return std::nullopt;
            }
            whole = whole * 10 + (character.unicode() - u'0');
        } else if (!(sawDigit && isGroupSeparator(character, locale))) {
            return std::nullopt;
        }
    }
    // Fraction: the first nine digits are bytes; any further digit only tells whether the amount
    // lies above a whole number of bytes.
    std::int64_t fraction = 0;
    int fractionDigits = 0;
    bool beyondBytes = false;
    if (position < text.size()) {
        ++position;
        if (position == text.size() && !sawDigit) {
            return std::nullopt;
        }
        for (; position < text.size(); ++position) {
            const QChar character = text[position];
            if (character < u'0' || character > u'9') {
                return std::nullopt;
            }
            sawDigit = true;
            if (fractionDigits < 9) {
                fraction = fraction * 10 + (character.unicode() - u'0');
                ++fractionDigits;
            } else if (character != u'0') {
                beyondBytes = true;
            }
        }
    }
    if (!sawDigit) {
        return std::nullopt;
    }
    for (int digit = fractionDigits; digit < 9; ++digit) {
        fraction *= 10;
    }
    const std::int64_t bytes = whole * bytesPerGigabyte + fraction;
    // 1,000,000.000000000001 is above the largest amount although its bytes are not.
    if (bytes < smallestBytes || bytes > largestBytes || (bytes == largestBytes && beyondBytes)) {
        return std::nullopt;
    }
    return bytes;
}

QString textFromBytes(std::int64_t bytes, const QLocale& locale) {
    if (bytes < 0) {
        bytes = 0;
    }
    QString text = QString::number(bytes / bytesPerGigabyte);
    QString fraction = QStringLiteral("%1").arg(bytes % bytesPerGigabyte, 9, 10, QLatin1Char('0'));
    while (fraction.endsWith(u'0')) {
        fraction.chop(1);
    }
    if (!fraction.isEmpty()) {
        text += locale.decimalPoint() + fraction;
    }
    return text;
}

} // namespace halvern::quota_amount
