/*
 * Checks that formatInspectorDate and formatInspectorTime write a moment, in seconds since the
 * epoch, by the conventions of the current interface language, reading that language anew at each
 * call. It also checks that the epoch, huge values and NaN still give non-empty text. The fixture
 * pins the process zone to UTC, then restores the caller's zone and English, so the expected
 * strings hold on any machine.
 */
#include "app/inspector/model/InspectorDate.h"

#include "app/localization/L10n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace halvern {
namespace {

// A fixed zone, so that the texts do not depend on the machine's.
class InspectorDateTest : public ::testing::Test {
protected:
    InspectorDateTest() {
        // The value is copied into previousZone before setenv runs, because setenv may invalidate
        // the pointer that getenv returned.
        if (const char* zone = std::getenv("TZ")) {
            previousZone = zone;
        }
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~InspectorDateTest() override {
        if (previousZone) {
            ::setenv("TZ", previousZone->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        // The language lives in a shared state that the tests switch to Russian, so it is put back
        // for the tests that run after this one.
        L10n::State::shared().setLanguage(HalvernLanguage::english);
    }

    std::optional<std::string> previousZone;
};

TEST_F(InspectorDateTest, WritesTheMomentInTheInterfaceLanguagesConventionsAtEveryCall) {
    // 14 December 2026, 18:40:30 UTC.
    const double moment = 1'797'273'630.0;
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    EXPECT_EQ(formatInspectorDate(moment), "Dec 14, 2026, 6:40 PM");
    L10n::State::shared().setLanguage(HalvernLanguage::russian);
    EXPECT_EQ(formatInspectorDate(moment), "14 дек. 2026 г., 18:40");
    EXPECT_EQ(formatInspectorTime(moment), "18:40:30");
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    EXPECT_EQ(formatInspectorTime(moment), "6:40:30 PM");
}

TEST_F(InspectorDateTest, TheEpochAndValuesBeyondAnyCalendarStillGiveText) {
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    EXPECT_EQ(formatInspectorDate(0), "Jan 1, 1970, 12:00 AM");
    EXPECT_FALSE(formatInspectorDate(1e300).empty());
    EXPECT_FALSE(formatInspectorDate(-1e300).empty());
    EXPECT_FALSE(formatInspectorTime(std::numeric_limits<double>::quiet_NaN()).empty());
}

} // namespace
} // namespace halvern
