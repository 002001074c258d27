/*
 * Checks formatLiveRate and formatLiveBytes with a table of values and languages. Units are
 * decimal, with 1000 bytes to a KB. Negative values show as zero. KB has no fraction digits, while
 * MB has two for rates and one for byte counts. The decimal separator follows the language.
 */
#include "app/live-monitor/model/LiveRateText.h"
#include "app/localization/L10n.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Sets a language for its lifetime and restores the previous one on destruction, even when an
// expectation fails.
class LanguageScope {
public:
    explicit LanguageScope(HalvernLanguage language) : previous(L10n::State::shared().language()) {
        L10n::State::shared().setLanguage(language);
    }
    ~LanguageScope() { L10n::State::shared().setLanguage(previous); }

private:
    HalvernLanguage previous;
};

TEST(LiveRateTextTest, RatesAndByteCountsUseDecimalUnitsWithTheirOwnFractionDigits) {
    struct Case {
        HalvernLanguage language;
        std::int64_t value;
        std::string rate;
        std::string bytes;
    };
    // For example, 999,999 stays in KB as "1000 KB" instead of moving to MB, and 1,260,000 shows
    // as "1.26 MB/s" but "1.3 MB".
    for (const auto& [language, value, rate, bytes] : std::vector<Case>{
             {HalvernLanguage::english, 0, "0 B/s", "0 B"},
             {HalvernLanguage::english, -5, "0 B/s", "0 B"},
             {HalvernLanguage::english, 12, "12 B/s", "12 B"},
             {HalvernLanguage::english, 999, "999 B/s", "999 B"},
             {HalvernLanguage::english, 1'000, "1 KB/s", "1 KB"},
             {HalvernLanguage::english, 1'499, "1 KB/s", "1 KB"},
             {HalvernLanguage::english, 999'999, "1000 KB/s", "1000 KB"},
             {HalvernLanguage::english, 1'000'000, "1.00 MB/s", "1.0 MB"},
             {HalvernLanguage::english, 1'260'000, "1.26 MB/s", "1.3 MB"},
             {HalvernLanguage::english, 12'500'000, "12.50 MB/s", "12.5 MB"},
             {HalvernLanguage::russian, 1'000'000, "1,00 МБ/с", "1,0 МБ"},
             {HalvernLanguage::russian, 2'000, "2 КБ/с", "2 КБ"},
         }) {
        // Created anew in each iteration, so every case starts and ends with the previous language
        // restored.
        LanguageScope scope(language);
        SCOPED_TRACE(value);
        EXPECT_EQ(formatLiveRate(value), rate);
        EXPECT_EQ(formatLiveBytes(value), bytes);
    }
}

} // namespace
} // namespace halvern
