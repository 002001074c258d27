/*
 * Table tests for the decision module. They cover schedule windows within and across days, cycle
 * starts in a zone with daylight saving, the profile and reason each configuration and network
 * state gets, the reason's language, and the quota thresholds. Moments are mostly built in Berlin
 * with weeks from Monday. Every decision case starts from the same five-profile configuration,
 * which the case's change then edits.
 */
#include "app/automation/decision/AutomationDecision.h"
#include "app/automation/decision/AutomationQuotaState.h"

#include "app/localization/L10n.h"
#include "app/localization/tests/LanguageFixture.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Only the last byte is set, so id(1) and id(99) differ and equal numbers give equal identifiers.
Uuid id(int n) {
    Uuid uuid;
    uuid.bytes[15] = static_cast<std::uint8_t>(n);
    return uuid;
}

// Berlin: an hour east of UTC in winter, two in summer; weeks start on Monday unless a test says so.
Calendar berlin(int firstWeekday = 2) { return Calendar{QTimeZone("Europe/Berlin"), firstWeekday}; }

// Gives the seconds since 1970 of a local date and time in the calendar's zone, so tests name
// wall-clock times rather than offsets.
double at(int year, int month, int day, int hour, int minute, const Calendar& calendar = berlin()) {
    return static_cast<double>(QDateTime(QDate(year, month, day), QTime(hour, minute), calendar.timeZone).toMSecsSinceEpoch()) /
           1000.0;
}

// 2024-01-01 is a Monday.
double monday(int hour, int minute = 0) { return at(2024, 1, 1, hour, minute); }
double tuesday(int hour, int minute = 0) { return at(2024, 1, 2, hour, minute); }
double sunday(int hour, int minute = 0) { return at(2024, 1, 7, hour, minute); }

// A schedule for profile id(1) on the given calendar weekdays, from start to end in minutes after
// midnight: 540 is 09:00 and 1020 is 17:00.
AutomationSchedule window(std::set<std::int64_t> weekdays, std::int64_t start, std::int64_t end) {
    return {id(50), true, id(1), std::move(weekdays), start, end};
}

TEST(AutomationScheduleMatching, WindowsWithinADayAndOverMidnight) {
    struct Case {
        const char* name;
        AutomationSchedule schedule;
        double moment;
        bool matches;
    };
    // Weekday 2 is Monday in the calendar's numbering, and the end minute is excluded. A window
    // whose end is not after its start runs over midnight: 1320 to 360 is 22:00 to 06:00 and
    // belongs to its starting day. So Monday 05:00 is outside a Monday window, while Monday 01:00
    // is inside a Sunday one.
    const Case cases[] = {
        {"09-17 at its start", window({2}, 540, 1020), monday(9), true},
        {"09-17 at 16:59", window({2}, 540, 1020), monday(16, 59), true},
        {"09-17 at its end", window({2}, 540, 1020), monday(17), false},
        {"09-17 on another day", window({3}, 540, 1020), monday(10), false},
        {"22-06 Monday at 23:00", window({2}, 1320, 360), monday(23), true},
        {"22-06 Monday, Tuesday 05:59", window({2}, 1320, 360), tuesday(5, 59), true},
        {"22-06 Monday, Tuesday 06:00", window({2}, 1320, 360), tuesday(6), false},
        {"22-06 Monday, Monday 05:00", window({2}, 1320, 360), monday(5), false},
        {"22-06 Monday, Monday 12:00", window({2}, 1320, 360), monday(12), false},
        {"22-06 Saturday, Sunday 01:00", window({7}, 1320, 360), sunday(1), true},
        {"22-06 Sunday, Monday 01:00", window({1}, 1320, 360), monday(1), true},
        {"last minute of the day", window({2}, 1439, 0), monday(23, 59), true},
        {"last minute, next day at 00:00", window({2}, 1439, 0), tuesday(0), false},
        {"disabled", AutomationSchedule{id(50), false, id(1), {2}, 540, 1020}, monday(10), false},
        {"equal start and end", window({2}, 540, 540), monday(9), false},
        {"weekday outside 1 to 7", window({0, 2}, 540, 1020), monday(10), false},
        {"end outside the day", window({2}, 540, 1440), monday(10), false},
    };
    // The last three cases show that equal start and end, any weekday outside 1 to 7, or an end of
    // 1440 makes a schedule match nothing, even on a day it lists.
    for (const auto& testCase : cases) {
        EXPECT_EQ(matches(testCase.schedule, testCase.moment, berlin()), testCase.matches) << testCase.name;
    }
    // The time zone decides the hour: 23:00 in Berlin is 22:00 in UTC.
    EXPECT_FALSE(matches(window({2}, 1380, 1439), monday(23), Calendar{QTimeZone::utc(), 1}));
}

// Thursday 4 January 2024 at 15:30 in Berlin: its week starts on Monday 1 January with weeks from
// Monday, and on Sunday 31 December with weeks from Sunday.
TEST(AutomationQuotaCycleStart, DaysWeeksFromTheFirstWeekdayAndMonths) {
    const double thursday = at(2024, 1, 4, 15, 30);
    EXPECT_EQ(start(AutomationQuotaCycle::day, thursday, berlin()), at(2024, 1, 4, 0, 0));
    EXPECT_EQ(start(AutomationQuotaCycle::week, thursday, berlin(2)), at(2024, 1, 1, 0, 0));
    EXPECT_EQ(start(AutomationQuotaCycle::week, thursday, berlin(1)), at(2023, 12, 31, 0, 0));
    // A moment at the start of the week is its own cycle start, and the week's last minute still
    // belongs to that week.
    EXPECT_EQ(start(AutomationQuotaCycle::week, monday(0), berlin(2)), monday(0));
    EXPECT_EQ(start(AutomationQuotaCycle::week, sunday(23, 59), berlin(2)), monday(0));
    EXPECT_EQ(start(AutomationQuotaCycle::month, thursday, berlin()), at(2024, 1, 1, 0, 0));
    // The day the clocks go forward in Berlin is 23 hours long; its cycle still starts at midnight.
    EXPECT_EQ(start(AutomationQuotaCycle::day, at(2024, 3, 31, 12, 0), berlin()), at(2024, 3, 31, 0, 0));
    EXPECT_EQ(start(AutomationQuotaCycle::month, at(2024, 3, 31, 12, 0), berlin()), at(2024, 3, 1, 0, 0));
}

// Five profiles id(1) to id(5) named P1 to P5, automatic selection, no network bindings, and three
// saved networks: Hotel bound to id(4), Office with no profile, and Cafe bound to id(4) with its
// last field false.
AutomationConfiguration automatic() {
    AutomationConfiguration configuration;
    for (int n = 1; n <= 5; ++n) {
        configuration.profiles.push_back({id(n), "P" + std::to_string(n), {}, {}, {}});
    }
    configuration.automaticSelection = true;
    configuration.savedNetworks = std::vector<AutomationSavedNetwork>{
        {id(20), "Hotel", std::string(64, 'a'), id(4), {}},
        {id(21), "Office", std::string(64, 'b'), {}, {}},
        {id(22), "Cafe", std::string(64, 'c'), id(4), false},
    };
    return configuration;
}

// An online state of the given kinds; the saved network is the one recognised for Wi-Fi.
AutomationNetworkState online(bool wifi, bool ethernet = false, bool expensive = false, bool constrained = false,
                              std::optional<Uuid> saved = std::nullopt) {
    return {true, expensive, constrained, wifi, ethernet, saved};
}

// Binds Ethernet to id(1), Wi-Fi to id(2), metered to id(3) and constrained to id(5), leaving
// id(4) to the saved networks.
void bindAll(AutomationConfiguration& configuration) {
    configuration.networks = {{AutomationNetworkKind::ethernet, id(1)},
                              {AutomationNetworkKind::wifi, id(2)},
                              {AutomationNetworkKind::metered, id(3)},
                              {AutomationNetworkKind::constrained, id(5)}};
}

TEST(AutomationDecisionTable, ChoosesTheGoverningProfile) {
    testing::ScopedLanguage english(HalvernLanguage::english);
    using C = AutomationControl;
    struct Case {
        const char* name;
        std::function<void(AutomationConfiguration&)> change;
        AutomationNetworkState network;
        double moment;
        std::optional<Uuid> profile;
        AutomationControl control;
        std::string reason;
    };
    // Manual mode with id(2) selected, every binding, and a Monday schedule from 00:00 to 00:10.
    const auto manual = [](AutomationConfiguration& c) {
        c.automaticSelection = false;
        c.activeProfileID = id(2);
        bindAll(c);
        c.schedules = {window({2}, 0, 10)};
    };
    // Two Monday schedules: 09:00 to 17:00 for id(1), listed first, and 10:00 to 11:40 for id(3).
    const auto scheduled = [](AutomationConfiguration& c) {
        bindAll(c);
        c.schedules = {window({2}, 540, 1020), {id(51), true, id(3), {2}, 600, 700}};
    };
    // At Monday 10:30, minute 630 lies in both windows, and the one listed first wins with id(1).
    // At 18:00, minute 1080 lies in neither, so control is disabled without consulting the saved
    // network.
    const Case cases[] = {
        {"invalid configuration", [](AutomationConfiguration& c) { c.networks = {{AutomationNetworkKind::wifi, id(99)}}; },
         online(true), monday(10), {}, C::unchanged, "Automation paused"},
        {"invalid configuration with a selected profile",
         [](AutomationConfiguration& c) {
             // Selecting an identifier that names no profile makes the configuration invalid,
             // which pauses automation rather than falling back to manual control.
             c.automaticSelection = false;
             c.activeProfileID = id(99);
         },
         online(true), monday(10), {}, C::unchanged, "Automation paused"},
        {"manual pause over a selected profile",
         [&](AutomationConfiguration& c) {
             manual(c);
             // A manual pause outranks even a valid selection.
             c.manualPaused = true;
         },
         online(true), monday(10), {}, C::unchanged, "Automation paused"},
        {"a selected profile governs whatever else says", manual, online(true), monday(5), id(2), C::enable,
         "Selected profile"},
        {"manual without a selection",
         [](AutomationConfiguration& c) { c.automaticSelection = false; }, online(true), monday(10), {}, C::unchanged,
         "Manual control"},
        {"a schedule matches", scheduled, online(true), monday(10), id(1), C::enable, "Scheduled"},
        {"the earlier of two matching schedules", scheduled, online(true), monday(10, 30), id(1), C::enable, "Scheduled"},
        {"schedules exist, none matches, network not consulted", scheduled,
         online(true, false, false, false, id(20)), monday(18), {}, C::disable, "Outside schedule"},
        {"only disabled schedules: the network decides",
         [&](AutomationConfiguration& c) {
             scheduled(c);
             for (auto& s : c.schedules) {
                 // With every schedule disabled, the decision proceeds as if there were none, so
                 // the Wi-Fi binding decides.
                 s.enabled = false;
             }
         },
         online(true), monday(10), id(2), C::enable, "Wi-Fi"},
        {"saved network with a profile", bindAll, online(true, false, false, false, id(20)), monday(10), id(4), C::enable,
         "Saved network: Hotel"},
        {"saved network with control off beats its profile and bindings", bindAll,
         online(true, false, false, false, id(22)), monday(10), {}, C::disable, "Disabled for network: Cafe"},
        {"saved network without a profile falls through", bindAll, online(true, false, false, false, id(21)),
         monday(10), id(2), C::enable, "Wi-Fi"},
        {"a removed saved network falls through", bindAll, online(true, false, false, false, id(23)), monday(10), id(2),
         C::enable, "Wi-Fi"},
        {"constrained expensive Wi-Fi with wifi and metered bindings",
         [](AutomationConfiguration& c) {
             // Wi-Fi that is both expensive and constrained: metered beats Wi-Fi here, and with
             // all four bindings the constrained binding beats metered.
             c.networks = {{AutomationNetworkKind::wifi, id(2)}, {AutomationNetworkKind::metered, id(3)}};
         },
         online(true, false, true, true), monday(10), id(3), C::enable, "Metered connection / hotspot"},
        {"constrained expensive Wi-Fi with all four bindings", bindAll, online(true, false, true, true), monday(10), id(5),
         C::enable, "Low Data Mode"},
        {"expensive Ethernet", bindAll, online(false, true, true), monday(10), id(3), C::enable,
         "Metered connection / hotspot"},
        {"Ethernet", bindAll, online(false, true), monday(10), id(1), C::enable, "Ethernet"},
        {"a kind without a binding", [](AutomationConfiguration& c) { c.networks = {{AutomationNetworkKind::wifi, id(2)}}; },
         online(false, true), monday(10), {}, C::unchanged, "Manual control"},
        {"nothing covers the network, disabling on unassigned",
         [](AutomationConfiguration& c) { c.disableOnUnassignedNetwork = true; }, online(false, true), monday(10), {},
         C::disable, "Traffic control is not assigned to this network"},
        {"offline ignores saved network and bindings",
         [](AutomationConfiguration& c) {
             bindAll(c);
             // Offline, the saved network and the bindings are skipped, and the active profile
             // id(5) governs as the selected profile even in automatic mode.
             c.activeProfileID = id(5);
         },
         AutomationNetworkState{false, true, true, true, true, id(20)}, monday(10), id(5), C::enable, "Selected profile"},
        {"offline with disabling on unassigned",
         [](AutomationConfiguration& c) {
             bindAll(c);
             // Offline with no selection, disabling on unassigned networks turns control off.
             c.disableOnUnassignedNetwork = true;
         },
         AutomationNetworkState{false, false, false, true, false, id(20)}, monday(10), {}, C::disable,
         "Traffic control is not assigned to this network"},
    };
    // Each case starts from a fresh configuration, so no change leaks into the next one.
    for (const auto& testCase : cases) {
        auto configuration = automatic();
        testCase.change(configuration);
        const auto result = decision(configuration, testCase.moment, testCase.network, berlin());
        EXPECT_EQ(result.profileID, testCase.profile) << testCase.name;
        EXPECT_EQ(result.control, testCase.control) << testCase.name;
        EXPECT_EQ(result.reason, testCase.reason) << testCase.name;
    }
}

// The reason is phrased when the decision is made. The same inputs under another language give the
// same profile but an unequal decision, because the reason takes part in equality.
TEST(AutomationDecisionTable, ReasonFollowsTheInterfaceLanguage) {
    auto configuration = automatic();
    const auto state = online(true, false, false, false, id(20));
    AutomationDecision english;
    {
        testing::ScopedLanguage language(HalvernLanguage::english);
        english = decision(configuration, monday(10), state, berlin());
    }
    testing::ScopedLanguage language(HalvernLanguage::russian);
    const auto russian = decision(configuration, monday(10), state, berlin());
    EXPECT_EQ(russian.reason, "Сохранённая сеть: Hotel");
    EXPECT_EQ(russian.profileID, english.profileID);
    EXPECT_NE(russian, english);
    EXPECT_EQ(title(AutomationNetworkKind::metered), "Платное соединение / хотспот");
}

// A limit of 1000 warns from 900 because 1000 × 0.9 = 900 and the comparison includes equality.
// Negative counts are read as zero, so -5 and the smallest count give none.
TEST(AutomationQuotaStateTable, WarningFromNinetyPercentReachedAtTheLimitAndNothingOutsideTheLimits) {
    using S = AutomationQuotaState;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t used;
        std::int64_t limit;
        AutomationQuotaState state;
    };
    // The limits 0, -1 and the smallest count wrap in unsigned arithmetic to huge values, as 10^15
    // + 1 and the largest already exceed the top, so all give none before any fraction is
    // computed.
    const Case cases[] = {
        {899, 1000, S::none},
        {900, 1000, S::warning},
        {999, 1000, S::warning},
        {1000, 1000, S::reached},
        {largest, 1000, S::reached},
        {-5, 1000, S::none},
        {smallest, 1000, S::none},
        {0, 1, S::none},
        {1, 1, S::reached},
        {1'000'000'000'000'000, 1'000'000'000'000'000, S::reached},
        {900'000'000'000'000, 1'000'000'000'000'000, S::warning},
        // Limits that validation refuses never warn nor pause, whatever the count, and none overflows.
        {largest, 0, S::none},
        {largest, -1, S::none},
        {largest, smallest, S::none},
        {largest, 1'000'000'000'000'001, S::none},
        {largest, largest, S::none},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(quotaStateOf(testCase.used, testCase.limit), testCase.state)
            << testCase.used << " of " << testCase.limit;
    }
}

} // namespace
} // namespace halvern
