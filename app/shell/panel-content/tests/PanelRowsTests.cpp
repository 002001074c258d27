/*
 * Tests the pure functions that pick, order and total the panel's rows, the list model that holds
 * them, and the choice of the set-up card's look. Most cases share fixedRows, built with the row
 * helper, and pass it to visibleApplications, hiddenUninstalledCount or maximumDisplayedBytes,
 * then compare the ids that come back, in order. Other cases check that byte figures clamp at the
 * int64 maximum and that stored display options fall back to defaults on values they do not
 * accept. The model tests check that an update resets the model only when the order changes.
 * SetupCardState::of and setupAction are checked together for each filter state.
 */
#include "app/shell/panel-content/ApplicationListModel.h"
#include "app/shell/panel-content/PanelRows.h"
#include "app/shell/panel-content/SetupCardState.h"
#include "app/platform/settings/Settings.h"
#include "app/localization/L10n.h"
#include "platform/defaults/Defaults.h"
#include "tests/support/TemporaryRoot.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>

namespace halvern {
namespace {

// The ceiling that summed byte figures clamp to instead of overflowing.
constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();

// Rows are allowed and available unless told otherwise, and their filter rule identifier is their
// id, as a row with a switch has.
MonitoredApplication row(std::string id, std::string name, std::int64_t bytes, bool allowed = true,
                         ApplicationAvailability availability = ApplicationAvailability::available) {
    MonitoredApplication application;
    application.id = std::move(id);
    application.name = std::move(name);
    application.bytes = bytes;
    application.isAllowed = allowed;
    application.availability = availability;
    application.filterRuleIdentifier = application.id;
    return application;
}

// Reduces rows to their ids, so a case compares which rows were kept and their order, nothing
// else.
std::vector<std::string> ids(const std::vector<MonitoredApplication>& rows) {
    std::vector<std::string> result;
    for (const auto& application : rows) {
        result.push_back(application.id);
    }
    return result;
}

// By default the list sorts by traffic and uninstalled rows stay visible; a case changes only what
// it tests.
ApplicationDisplayOptions options(ApplicationListView view, ApplicationSortOrder order = ApplicationSortOrder::traffic,
                                  bool hideUninstalled = false) {
    ApplicationDisplayOptions result;
    result.listView = view;
    result.sortOrder = order;
    result.hideUninstalledApplications = hideUninstalled;
    return result;
}

// The coordinator's rows of every case below, in its order.
const std::vector<MonitoredApplication> fixedRows = {
    row("quiet", "Quiet Tool", 0),
    row("zeta", "zeta Reader", 500),
    row("alpha", "Alpha Mail", 500),
    row("busy", "Busy Browser", 9000),
    row("blocked-idle", "Blocked Idle", 0, false),
    row("blocked-busy", "Blocked Busy", 100, false),
    row("gone", "Gone App", 300, true, ApplicationAvailability::notInstalled),
    row("gone-blocked", "Gone Blocked", 200, false, ApplicationAvailability::notInstalled),
    row("alpha-twin", "alpha mail", 500),
    // Added by the user and not heard from yet.
    [] {
        // With zero bytes this row would drop out of the all view like "quiet"; being added by the
        // user keeps it.
        auto added = row("added-idle", "Added Idle", 0);
        added.addedByUser = true;
        return added;
    }(),
};

// Tracing the first case: busy (9000) comes first. alpha, alpha-twin and zeta share 500 and are
// ordered by name without case, and alpha stays ahead of its equal-named twin. Then come gone
// (300), gone-blocked (200) and blocked-busy (100). The zero-byte rows added-idle and blocked-idle
// follow, ordered by name, and quiet is left out.
TEST(PanelRows, ViewsFilterAndSortTheCoordinatorRows) {
    struct Case {
        const char* what;
        ApplicationDisplayOptions options;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"all, by traffic: zero-byte rows are gone unless blocked or added by the user; equal bytes by name "
         "without case, ties stable",
         options(ApplicationListView::all),
         {"busy", "alpha", "alpha-twin", "zeta", "gone", "gone-blocked", "blocked-busy", "added-idle", "blocked-idle"}},
        {"with traffic selects as all does", options(ApplicationListView::withTraffic),
         {"busy", "alpha", "alpha-twin", "zeta", "gone", "gone-blocked", "blocked-busy", "added-idle", "blocked-idle"}},
        {"blocked: every blocked row, also one without traffic", options(ApplicationListView::blocked),
         {"gone-blocked", "blocked-busy", "blocked-idle"}},
        {"by name", options(ApplicationListView::all, ApplicationSortOrder::name),
         {"added-idle", "alpha", "alpha-twin", "blocked-busy", "blocked-idle", "busy", "gone", "gone-blocked", "zeta"}},
        {"uninstalled hidden", options(ApplicationListView::all, ApplicationSortOrder::traffic, true),
         {"busy", "alpha", "alpha-twin", "zeta", "blocked-busy", "added-idle", "blocked-idle"}},
        {"uninstalled hidden in the blocked view", options(ApplicationListView::blocked, ApplicationSortOrder::traffic, true),
         {"blocked-busy", "blocked-idle"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // The language is passed because name comparison depends on the interface language's
        // collation.
        EXPECT_EQ(ids(visibleApplications(fixedRows, test.options, HalvernLanguage::english)), test.expected);
    }
}

TEST(PanelRows, NamesCompareAsTheInterfaceLanguageSorts) {
    // A code-point order would put Ё before А.
    const std::vector<MonitoredApplication> rows = {row("yo", "Ёлка", 1), row("zh", "жук", 1), row("a", "Арбуз", 1)};
    // Russian collation places Ё among the Е letters, between А and Ж, and ignores the lower-case
    // ж. The expected order is therefore Арбуз, Ёлка, жук.
    EXPECT_EQ(ids(visibleApplications(rows, options(ApplicationListView::all, ApplicationSortOrder::name),
                                      HalvernLanguage::russian)),
              (std::vector<std::string>{"a", "yo", "zh"}));
}

// The total of int64Max - 5 down and 10 up would be int64Max + 5, so it clamps to int64Max.
// Download and upload alone stay exact.
TEST(PanelRows, HeaderAndRowCountsSaturate) {
    const TrafficByteTotals huge{int64Max - 5, 10};
    EXPECT_EQ(displayedBytes(huge, TrafficHeaderMode::total), int64Max);
    EXPECT_EQ(displayedBytes(huge, TrafficHeaderMode::download), int64Max - 5);
    EXPECT_EQ(displayedBytes(huge, TrafficHeaderMode::upload), 10);
    EXPECT_EQ(trafficTotalText(huge, TrafficHeaderMode::total, false, false), L10n::formatByteCount(int64Max));
    // Per-identifier figures clamp the same way, so the list's maximum is int64Max too.
    const auto displayed = displayedBytesByIdentifier({{"busy", huge}, {"alpha", {-5, 3}}}, TrafficHeaderMode::total);
    EXPECT_EQ(displayed.at("busy"), int64Max);
    EXPECT_EQ(maximumDisplayedBytes(fixedRows, displayed), int64Max);
}

// 5,000,000 down plus 1,000 up gives 5,001,000 in total mode. While loading the text is a dash.
// Private mode shows dots, and it wins over loading.
TEST(PanelRows, HeaderFigureAndMaximum) {
    const TrafficByteTotals totals{5'000'000, 1'000};
    struct Case {
        TrafficHeaderMode mode;
        bool loading;
        bool privateMode;
        std::string expected;
    };
    const Case cases[] = {
        {TrafficHeaderMode::total, false, false, L10n::formatByteCount(5'001'000)},
        {TrafficHeaderMode::download, false, false, L10n::formatByteCount(5'000'000)},
        {TrafficHeaderMode::upload, false, false, L10n::formatByteCount(1'000)},
        {TrafficHeaderMode::upload, true, false, "—"},
        {TrafficHeaderMode::download, true, true, "••••"},
        {TrafficHeaderMode::total, false, true, "••••"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(trafficTotalText(totals, test.mode, test.loading, test.privateMode), test.expected);
    }
    // With no rows, or only zero figures, the maximum is 1 rather than 0.
    EXPECT_EQ(maximumDisplayedBytes({}, {}), 1);
    EXPECT_EQ(maximumDisplayedBytes(fixedRows, {{"alpha", 0}}), 1);
}

TEST(PanelRows, HiddenUninstalledCountFollowsTheView) {
    // Both notInstalled rows (gone, gone-blocked) count in the all view. The blocked view counts
    // only gone-blocked, the one it would show.
    EXPECT_EQ(hiddenUninstalledCount(fixedRows, ApplicationListView::all), 2);
    EXPECT_EQ(hiddenUninstalledCount(fixedRows, ApplicationListView::blocked), 1);
    EXPECT_EQ(hiddenUninstalledCount({row("a", "A", 1)}, ApplicationListView::all), 0);
}

TEST(PanelRows, StoredDisplayOptionsReadWithTheirDefaults) {
    testing::TemporaryRoot root;
    app::Settings settings(defaults::Defaults::standard());
    EXPECT_EQ(ApplicationDisplayOptions::read(settings), ApplicationDisplayOptions{});
    // A capitalised "Name" and the string "yes" for a boolean key are not accepted, and the read
    // falls back to the defaults. The valid "withTraffic" is still read.
    settings.set(ApplicationDisplayOptions::sortOrderKey, std::string("Name"));
    settings.set(ApplicationDisplayOptions::listViewKey, std::string("withTraffic"));
    settings.set(ApplicationDisplayOptions::privateModeKey, std::string("yes"));
    auto read = ApplicationDisplayOptions::read(settings);
    EXPECT_EQ(read.sortOrder, ApplicationSortOrder::traffic);
    EXPECT_EQ(read.listView, ApplicationListView::withTraffic);
    EXPECT_FALSE(read.isPrivateMode);
    // The exact lower-case value and a real boolean are accepted.
    settings.set(ApplicationDisplayOptions::sortOrderKey, std::string("name"));
    settings.set(ApplicationDisplayOptions::listViewKey, std::string("blocked"));
    settings.set(ApplicationDisplayOptions::privateModeKey, true);
    settings.set(ApplicationDisplayOptions::hideUninstalledKey, true);
    read = ApplicationDisplayOptions::read(settings);
    EXPECT_EQ(read.sortOrder, ApplicationSortOrder::name);
    EXPECT_EQ(read.listView, ApplicationListView::blocked);
    EXPECT_TRUE(read.isPrivateMode);
    EXPECT_TRUE(read.hideUninstalledApplications);
}

// busy has 9000 down, and alpha has only upload, so in download mode alpha shows 0. It still sits
// at row 1, because ordering uses the period's 500 bytes.
TEST(ApplicationListModel, ARefreshOfTheSameRowsOnlyAnnouncesNewData) {
    ApplicationListModel model;
    ApplicationListModel::State state;
    state.applications = fixedRows;
    state.trafficByApplication = {{"busy", {9000, 0}}, {"alpha", {0, 500}}};
    state.headerMode = TrafficHeaderMode::download;
    model.update(state);
    ASSERT_EQ(model.rowCount(), 9);
    EXPECT_EQ(model.row(0).displayedBytes, 9000);
    // Upload-only traffic shows 0 in download mode; the order follows the period's bytes.
    EXPECT_EQ(model.row(1).displayedBytes, 0);
    EXPECT_EQ(model.maximumBytes(), 9000);

    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    // Changing only busy's figure keeps the order, so the model sends one dataChanged and no
    // reset.
    state.trafficByApplication["busy"] = {9500, 0};
    model.update(state);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(model.row(0).displayedBytes, 9500);

    // Index 1 of fixedRows is zeta. Raising it to 100,000 bytes moves it to the top, and the model
    // resets.
    state.applications[1].bytes = 100'000; // zeta now first
    model.update(state);
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(model.row(0).application.id, "zeta");
}

// Source text in the tooltip is HTML-escaped, while the display role keeps the raw name. Private
// mode drops the tooltip and empties the accessible description.
TEST(ApplicationListModel, SourceTooltipsAreEscapedAndHiddenInPrivateMode) {
    ApplicationListModel model;
    model.sourceRows = [](const std::string&) { return std::string("<b>evil</b> & co"); };
    ApplicationListModel::State state;
    state.applications = {row("a", "<i>App</i>", 10)};
    model.update(state);
    const auto tooltip = model.data(model.index(0), Qt::ToolTipRole).toString();
    EXPECT_TRUE(tooltip.contains(QStringLiteral("&lt;b&gt;evil&lt;/b&gt; &amp; co"))) << tooltip.toStdString();
    EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole).toString(), QStringLiteral("<i>App</i>"));
    state.options.isPrivateMode = true;
    model.update(state);
    EXPECT_FALSE(model.data(model.index(0), Qt::ToolTipRole).isValid());
    EXPECT_TRUE(model.data(model.index(0), Qt::AccessibleDescriptionRole).toString().isEmpty());
}

TEST(SetupCardState, LooksFollowSetupFilterAndRegistration) {
    using Kind = NetworkFilterService::State::Kind;
    using Parts = launch::InstallationParts;
    // The two flags of InstallationParts: helper alone, filter alone, and both.
    const Parts helper{true, false};
    const Parts filter{false, true};
    const Parts both{true, true};
    struct Case {
        const char* what;
        bool started;
        bool dismissed;
        Kind filter;
        bool helperWaits;
        // What the last set-up found missing.
        Parts missing;
        SetupCardState expected;
        SetupAction action;
    };
    // "active, helper waits" expects the default state, with no card, yet the action still opens
    // the approval page. In "activating, helper waits" the waiting helper joins the filter found
    // missing, giving both.
    const Case cases[] = {
        {"fresh start", false, false, Kind::inactive, false, {}, {true, false, false, true, {}}, SetupAction::startSetup},
        {"not now before setup", false, true, Kind::inactive, false, {}, {}, SetupAction::startSetup},
        {"helper waits before setup", false, false, Kind::inactive, true, {}, {true, true, false, false, helper},
         SetupAction::openApprovalPage},
        {"activating", true, true, Kind::activating, false, {}, {true, false, true, false, {}}, SetupAction::startSetup},
        // The card names what is missing: the filter's unit alone is the network filter, not the helper.
        {"awaiting approval, the filter's unit missing", true, true, Kind::awaitingUserApproval, false, filter,
         {true, true, false, false, filter}, SetupAction::openApprovalPage},
        {"awaiting approval, the helper's units missing", true, true, Kind::awaitingUserApproval, false, helper,
         {true, true, false, false, helper}, SetupAction::openApprovalPage},
        {"awaiting approval, everything missing", true, true, Kind::awaitingUserApproval, false, both,
         {true, true, false, false, both}, SetupAction::openApprovalPage},
        {"awaiting approval, nothing known missing", true, true, Kind::awaitingUserApproval, false, {},
         {true, true, false, false, {}}, SetupAction::openApprovalPage},
        {"active, helper waits", true, true, Kind::active, true, both, {}, SetupAction::openApprovalPage},
        {"activating, helper waits", true, true, Kind::activating, true, filter, {true, true, true, false, both},
         SetupAction::openApprovalPage},
        // After setup started, Not Now would do nothing: the card offers only Try Again. What the last set-up
        // found missing is no approval needed now.
        {"failed", true, true, Kind::failed, false, both, {true, false, false, false, {}}, SetupAction::startSetup},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // The helper wait and the missing parts are passed as callables, so each case answers them
        // without a real helper.
        const auto waits = [&] { return test.helperWaits; };
        const auto missing = [&] { return test.missing; };
        EXPECT_EQ(SetupCardState::of(test.started, test.dismissed, test.filter, waits, missing), test.expected);
        // Across these cases, setupAction opens the approval page whenever the filter awaits
        // approval or the helper waits. Otherwise it starts set-up.
        EXPECT_EQ(setupAction(test.filter, waits), test.action);
    }
}

} // namespace
} // namespace halvern
