#include "app/localization/L10n.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

// Numbers as the platform's decimal number formatter writes them for en_US and ru_RU without
// grouping: the value's shortest round-trip decimal digits, rounded half to even at the last kept
// fraction digit. Written out by hand because a formatter made for every call costs far more than
// the text it makes, and byte counts are formatted for every row of every refresh.
namespace halvern::L10n {

namespace {

struct Unit {
    std::string_view english;
    std::string_view russian;
};

constexpr std::array<Unit, 6> units{{
    {"B", "Б"},
    {"KB", "КБ"},
    {"MB", "МБ"},
    {"GB", "ГБ"},
    {"TB", "ТБ"},
    {"PB", "ПБ"},
}};

std::string_view unitName(std::string_view unit, HalvernLanguage language) {
    if (language == HalvernLanguage::russian) {
        for (const auto& known : units) {
            if (known.english == unit) {
                return known.russian;
            }
        }
    }
    return unit;
}

char decimalSeparator(HalvernLanguage language) {
    return language == HalvernLanguage::russian ? ',' : '.';
}

// The largest number of fraction digits asked for that still changes the text of a double.
constexpr int fractionDigitsLimit = 999;

std::string formatNumber(double value, int maximumFractionDigits, int minimumFractionDigits,
                         HalvernLanguage language) {
    if (std::isnan(value)) {
        return language == HalvernLanguage::russian ? "не\u00A0число" : "NaN"; // with a no-break space
    }
    const bool negative = std::signbit(value);
    if (std::isinf(value)) {
        return negative ? "-∞" : "∞";
    }
    const int minimum = std::clamp(minimumFractionDigits, 0, fractionDigitsLimit);
    // As with the formatter, a minimum above the maximum raises the maximum.
    const int maximum = std::max(std::clamp(maximumFractionDigits, 0, fractionDigitsLimit), minimum);

    // The shortest digits that read back as the value: value = 0.digits × 10^point.
    std::string digits;
    int point = 0;
    if (value != 0) {
        std::array<char, 32> buffer{};
        const auto written =
            std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value), std::chars_format::scientific);
        const std::string_view scientific(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
        const auto exponentAt = scientific.find('e');
        for (const char character : scientific.substr(0, exponentAt)) {
            if (character != '.') {
                digits.push_back(character);
            }
        }
        int exponent = 0;
        const auto exponentText = scientific.substr(exponentAt + 1);
        const bool exponentNegative = exponentText.front() == '-';
        std::from_chars(exponentText.data() + 1, exponentText.data() + exponentText.size(), exponent);
        point = (exponentNegative ? -exponent : exponent) + 1;
        while (digits.size() > 1 && digits.back() == '0') {
            digits.pop_back();
        }
    }

    // Round half to even at the last fraction digit kept.
    const long keep = static_cast<long>(point) + maximum;
    if (keep < static_cast<long>(digits.size())) {
        if (keep < 0) {
            digits.clear();
        } else {
            const auto kept = static_cast<std::size_t>(keep);
            const char dropped = digits[kept];
            const bool beyondHalf = kept + 1 < digits.size(); // the digits end in a non-zero digit
            const bool lastKeptOdd = kept > 0 && (digits[kept - 1] - '0') % 2 == 1;
            const bool up = dropped > '5' || (dropped == '5' && (beyondHalf || lastKeptOdd));
            digits.resize(kept);
            if (up) {
                auto position = digits.size();
                while (position > 0 && digits[position - 1] == '9') {
                    digits[--position] = '0';
                }
                if (position == 0) {
                    digits.insert(digits.begin(), '1');
                    ++point;
                } else {
                    ++digits[position - 1];
                }
            }
        }
    }
    if (digits.empty()) {
        point = 0;
    }

    std::string text;
    text.reserve(digits.size() + static_cast<std::size_t>(minimum) + 8);
    if (negative) {
        text.push_back('-');
    }
    if (point <= 0) {
        text.push_back('0');
    } else {
        const auto integerDigits = static_cast<std::size_t>(point);
        text.append(digits, 0, std::min(integerDigits, digits.size()));
        if (integerDigits > digits.size()) {
            text.append(integerDigits - digits.size(), '0');
        }
    }
    std::string fraction;
    if (point < 0) {
        fraction.append(static_cast<std::size_t>(-point), '0');
    }
    if (static_cast<long>(digits.size()) > point) {
        fraction.append(digits, static_cast<std::size_t>(std::max(point, 0)));
    }
    while (fraction.size() > static_cast<std::size_t>(minimum) && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (fraction.size() < static_cast<std::size_t>(minimum)) {
        fraction.append(static_cast<std::size_t>(minimum) - fraction.size(), '0');
    }
    if (!fraction.empty()) {
        text.push_back(decimalSeparator(language));
        text.append(fraction);
    }
    return text;
}

struct LargeUnit {
    std::int64_t threshold;
    std::string_view unit;
};

constexpr std::array<LargeUnit, 3> largeUnits{{
    {1'000'000'000'000'000, "PB"},
    {1'000'000'000'000, "TB"},
    {1'000'000'000, "GB"},
}};

} // namespace

std::string unitName(std::string_view unit) {
    return std::string(unitName(unit, currentLanguage()));
}

std::string formatNumber(double value, int maximumFractionDigits, int minimumFractionDigits) {
    return formatNumber(value, maximumFractionDigits, minimumFractionDigits, currentLanguage());
}

std::string formatByteCount(std::int64_t bytes) {
    const auto language = currentLanguage();
    const std::int64_t count = std::max<std::int64_t>(bytes, 0);
    for (const auto& [threshold, unit] : largeUnits) {
        if (count >= threshold) {
            // Exactly three fraction digits, rounded as printf's "%.3f" rounds.
            std::array<char, 32> buffer{};
            const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                               static_cast<double>(count) / static_cast<double>(threshold),
                                               std::chars_format::fixed, 3);
            std::string text(buffer.data(), written.ptr);
            std::replace(text.begin(), text.end(), '.', decimalSeparator(language));
            text.push_back(' ');
            text.append(unitName(unit, language));
            return text;
        }
    }
    const bool kilobytes = bytes < 1'000'000;
    auto text = formatNumber(static_cast<double>(count) / (kilobytes ? 1e3 : 1e6), 1, 0, language);
    text.push_back(' ');
    text.append(unitName(kilobytes ? "KB" : "MB", language));
    return text;
}

} // namespace halvern::L10n
