/*
 * Pins formatByteCount, unitName and formatNumber under each interface language, which
 * ScopedLanguage sets for the scope of each check. The byte-count table walks unit boundaries and
 * rounding ties, and the number table fixes separators, grouping and fraction-digit limits. The
 * last test builds an ICU LocalizedNumberFormatter with no grouping, half-even rounding and
 * min/max fraction digits. It then compares formatNumber with that formatter over fixed edge
 * values plus thousands of pseudo-random ones.
 */
#include "app/localization/L10n.h"
#include "app/localization/tests/LanguageFixture.h"

#include <gtest/gtest.h>
#include <unicode/numberformatter.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace halvern::L10n {
namespace {

using testing::ScopedLanguage;

constexpr auto english = HalvernLanguage::english;
constexpr auto russian = HalvernLanguage::russian;

TEST(NumberFormattingTest, ByteCountsAtEachUnitsThresholdInBothLanguages) {
    struct Case {
        std::int64_t bytes;
        const char* inEnglish;
        const char* inRussian;
    };
    // Example: 123'456 bytes is 123.456 KB, which one fraction digit rounds to 123.5. 999'999 is
    // still below the 1'000'000 threshold, so it rounds to 1000 KB instead of switching to 1 MB.
    const Case cases[] = {
        // No bytes unit: the smallest is the kilobyte; nothing below zero.
        {0, "0 KB", "0 КБ"},
        {-1, "0 KB", "0 КБ"},
        {std::numeric_limits<std::int64_t>::min(), "0 KB", "0 КБ"},
        {1, "0 KB", "0 КБ"},
        {50, "0 KB", "0 КБ"},  // 0.05: half to even
        {51, "0.1 KB", "0,1 КБ"},
        {150, "0.2 KB", "0,2 КБ"}, // 0.15: half to even, on its shortest digits
        {250, "0.2 KB", "0,2 КБ"}, // 0.25: half to even
        {350, "0.4 KB", "0,4 КБ"},
        {500, "0.5 KB", "0,5 КБ"},
        {999, "1 KB", "1 КБ"},
        {1'000, "1 KB", "1 КБ"},
        {1'500, "1.5 KB", "1,5 КБ"},
        {123'456, "123.5 KB", "123,5 КБ"},
        // The unit follows the byte thresholds, not the rounded text.
        {999'949, "999.9 KB", "999,9 КБ"},
        {999'999, "1000 KB", "1000 КБ"},
        {1'000'000, "1 MB", "1 МБ"},
        {1'050'000, "1 MB", "1 МБ"},
        {123'456'789, "123.5 MB", "123,5 МБ"},
        {999'999'999, "1000 MB", "1000 МБ"},
        // From a gigabyte on, exactly three fraction digits.
        {1'000'000'000, "1.000 GB", "1,000 ГБ"},
        {1'500'000'000, "1.500 GB", "1,500 ГБ"},
        {1'234'567'890, "1.235 GB", "1,235 ГБ"},
        {999'999'999'999, "1000.000 GB", "1000,000 ГБ"},
        {1'000'000'000'000, "1.000 TB", "1,000 ТБ"},
        {42'424'242'424'242, "42.424 TB", "42,424 ТБ"},
        {999'999'999'999'999, "1000.000 TB", "1000,000 ТБ"},
        {1'000'000'000'000'000, "1.000 PB", "1,000 ПБ"},
        {2'500'000'000'000'000, "2.500 PB", "2,500 ПБ"},
        {std::numeric_limits<std::int64_t>::max(), "9223.372 PB", "9223,372 ПБ"},
    };
    // Each language gets its own block, so ScopedLanguage restores the previous language before
    // the next is set, and the same case is checked both ways.
    for (const auto& [bytes, inEnglish, inRussian] : cases) {
        {
            ScopedLanguage scoped(english);
            EXPECT_EQ(formatByteCount(bytes), inEnglish) << bytes;
        }
        {
            ScopedLanguage scoped(russian);
            EXPECT_EQ(formatByteCount(bytes), inRussian) << bytes;
        }
    }
}

TEST(NumberFormattingTest, UnitNamesAreRussianOnlyForTheKnownUnitsInRussian) {
    const std::pair<const char*, const char*> units[] = {
        {"B", "Б"}, {"KB", "КБ"}, {"MB", "МБ"}, {"GB", "ГБ"}, {"TB", "ТБ"}, {"PB", "ПБ"},
        {"kB", "kB"}, {"b", "b"}, {"KB ", "KB "}, {"", ""}, {"Б", "Б"},
    };
    for (const auto& [unit, inRussian] : units) {
        {
            ScopedLanguage scoped(english);
            // In English every unit name, known or not, comes back unchanged.
            EXPECT_EQ(unitName(unit), unit);
        }
        {
            ScopedLanguage scoped(russian);
            // Only the six exact ASCII names map to Russian. A changed case, a trailing blank, an
            // empty name or a name already in Russian passes through as given.
            EXPECT_EQ(unitName(unit), inRussian);
        }
    }
}

TEST(NumberFormattingTest, NumbersTakeTheLanguagesDecimalSeparatorAndNoGrouping) {
    struct Case {
        double value;
        int maximum;
        int minimum;
        const char* inEnglish;
        const char* inRussian;
    };
    // Example: 0.125 with at most two fraction digits is a tie between 0.12 and 0.13, and
    // half-even picks 0.12, while 0.375 gives 0.38. Likewise, with no fraction digits 2.5 gives 2
    // and 3.5 gives 4.
    const Case cases[] = {
        {3.0, 2, 2, "3.00", "3,00"},
        {3.0, 1, 0, "3", "3"},
        {1234567.891, 2, 0, "1234567.89", "1234567,89"},
        {0.125, 2, 0, "0.12", "0,12"},
        {0.375, 2, 0, "0.38", "0,38"},
        {2.5, 0, 0, "2", "2"},
        {3.5, 0, 0, "4", "4"},
        {9.96, 1, 0, "10", "10"},
        {-1.25, 1, 0, "-1.2", "-1,2"},
        {1e21, 0, 0, "1000000000000000000000", "1000000000000000000000"},
        {1e-7, 3, 1, "0.0", "0,0"},
        // A minimum above the maximum raises the maximum.
        {1.23456, 1, 3, "1.235", "1,235"},
    };
    for (const auto& [value, maximum, minimum, inEnglish, inRussian] : cases) {
        {
            ScopedLanguage scoped(english);
            EXPECT_EQ(formatNumber(value, maximum, minimum), inEnglish) << value;
        }
        {
            ScopedLanguage scoped(russian);
            EXPECT_EQ(formatNumber(value, maximum, minimum), inRussian) << value;
        }
    }
}

// The platform's number formatter is ICU's; the texts must be those it makes for the locale.
icu::number::LocalizedNumberFormatter icuFormatter(int maximum, int minimum, HalvernLanguage language) {
    using namespace icu::number;
    // One locale per interface language. The maximum is raised to the minimum, so ICU always gets
    // a valid range, as formatNumber does when a larger minimum lifts the maximum.
    return NumberFormatter::withLocale(icu::Locale(language == russian ? "ru_RU" : "en_US"))
        .grouping(UNUM_GROUPING_OFF)
        .roundingMode(UNUM_ROUND_HALFEVEN)
        .precision(Precision::minMaxFraction(minimum, std::max(maximum, minimum)));
}

std::string formattedByIcu(const icu::number::LocalizedNumberFormatter& formatter, double value) {
    UErrorCode status = U_ZERO_ERROR;
    const auto text = formatter.formatDouble(value, status).toString(status);
    std::string utf8;
    text.toUTF8String(utf8);
    // Checked after both ICU calls, since either the format or the conversion to a string can set
    // status.
    EXPECT_TRUE(U_SUCCESS(status));
    return utf8;
}

TEST(NumberFormattingTest, NumbersAreWrittenAsThePlatformsFormatterWritesThem) {
    std::vector<double> values{0.0,      -0.0,     0.05,    0.15,     0.25,   0.35,  0.45,   1.05,    2.675,
                               0.95,     0.995,    9.95,    99.95,    999.95, 1e-9,  5e-324, 1.5e-5,  123.456,
                               1e15,     1e16,     1e22,    1.7e308,  -0.04,  -0.05, -0.06,  -999.95, 0.1 + 0.2,
                               4.35,     4.45,     1234.5,  12345.25, 0.5,    1.5,   2.5,    -2.5,
                               std::nan(""),      std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    // Byte counts as the kilobyte and megabyte texts divide them, and values of every magnitude.
    std::mt19937_64 random(20240611);
    for (int index = 0; index < 3000; ++index) {
        // Counts below a billion divided by 1e3 and 1e6 give kilobyte and megabyte quotients. The
        // ldexp value scales a signed mantissa in [-50'000, 49'999] by a power of two from 2^-60
        // to 2^19.
        const auto count = static_cast<double>(random() % 1'000'000'000);
        values.push_back(count / 1e3);
        values.push_back(count / 1e6);
        values.push_back(std::ldexp(static_cast<double>(random() % 100'000) - 50'000, static_cast<int>(random() % 80) - 60));
    }
    // Pairs of maximum and minimum fraction digits, including one whose minimum exceeds its
    // maximum and a wide maximum of 20.
    const std::pair<int, int> fractionDigits[] = {{1, 0}, {2, 2}, {0, 0}, {3, 1}, {6, 0}, {2, 5}, {20, 0}};
    for (const auto language : allHalvernLanguages) {
        ScopedLanguage scoped(language);
        int mismatches = 0;
        for (const auto& [maximum, minimum] : fractionDigits) {
            const auto formatter = icuFormatter(maximum, minimum, language);
            for (const double value : values) {
                const auto expected = formattedByIcu(formatter, value);
                const auto actual = formatNumber(value, maximum, minimum);
                // Every mismatch is counted but only the first 20 are reported, which keeps the
                // log short while the final check still shows the total.
                if (actual != expected && ++mismatches <= 20) {
                    ADD_FAILURE() << value << " with " << maximum << "/" << minimum << " in " << toText(language)
                                  << ": " << actual << " instead of " << expected;
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << toText(language);
    }
}

} // namespace
} // namespace halvern::L10n
