#include "app/shell/panel-content/ContentView.h"

#include "app/coordination/coordinator/tests/CoordinatorFixture.h"
#include "app/localization/L10n.h"
#include "app/localization/tests/LanguageFixture.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/shell/panel-content/AddApplicationSheet.h"
#include "app/shell/panel-content/ApplicationListModel.h"
#include "app/shell/panel-content/ApplicationRowDelegate.h"
#include "app/shell/panel-content/ApplicationRowsView.h"
#include "app/shell/panel-content/FilterToggle.h"
#include "app/shell/panel-content/NetworkControlSetupCard.h"
#include "app/shell/panel-content/PanelHeader.h"
#include "shared/records/TrafficSourceUsage.h"

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QHelpEvent>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolTip>

#include <gtest/gtest.h>

#include <string_view>

namespace halvern {
namespace {

using Totals = TrafficTotalsByIdentifier;

const MonitoredApplication* rowOf(const FirewallCoordinator& coordinator, const std::string& identifier) {
    for (const auto& row : coordinator.applications()) {
        if (row.id == identifier) {
            return &row;
        }
    }
    return nullptr;
}

class ContentViewTest : public ::testing::Test, public testing::CoordinatorFixture {
protected:
    // A coordinator with traffic control on and two applications with traffic today.
    void makeRunning() {
        store(FirewallCoordinator::setupStartedKey, true);
        store(FirewallCoordinator::setupPromptDismissedKey, true);
        store(FirewallCoordinator::filterEnabledKey, true);
        coordinator = make();
        answerAll(Totals{{"com.example.mail", {100, 50}}, {"com.example.browser", {9000, 1000}}});
    }
    void answerAll(const Totals& totals) {
        while (!helper.usage.empty()) {
            helper.answerUsage(totals);
        }
    }
    void makeView() {
        PanelContentActions actions;
        actions.makeInspector = [this](const MonitoredApplication& application, std::function<void()> onBack) {
            inspectedNames.push_back(application.name);
            back = std::move(onBack);
            return new QLabel(QStringLiteral("details"));
        };
        actions.helperRequiresApproval = [this] { return helper.requiresApproval; };
        actions.partsAwaitingApproval = [this] { return missingParts; };
        actions.openApprovalPage = [this] { ++approvalPagesOpened; };
        // As the app wires it: the coordinator names the sources of the helper's latest reply.
        actions.sourceRows = [this](const std::string& identifier) {
            return coordinator->trafficSourceRows(identifier, sources);
        };
        view = std::make_unique<ContentView>(*coordinator, settings, std::move(actions));
        view->resize(ContentView::width, 600);
        // The pointer where an earlier test left it would rest on the new rows, and hold them.
        QCursor::setPos(QPoint(5000, 5000));
        view->show();
        view->refresh();
        QApplication::processEvents();
    }
    int rowIndex(const std::string& identifier) const {
        const auto& rows = view->listModel()->allRows();
        for (std::size_t index = 0; index < rows.size(); ++index) {
            if (rows[index].application.id == identifier) {
                return static_cast<int>(index);
            }
        }
        return -1;
    }
    QRect rowRect(const std::string& identifier) const {
        return view->listView()->visualRect(view->listModel()->index(rowIndex(identifier)));
    }
    void click(QPoint point) {
        QTest::mouseMove(view->listView()->viewport(), point);
        QTest::mouseClick(view->listView()->viewport(), Qt::LeftButton, {}, point);
    }
    // The pointer goes to the header, off the list.
    void leaveList() {
        QTest::mouseMove(view->header(), view->header()->rect().center());
        QApplication::processEvents();
    }

    app::Settings& settings = standard;
    std::unique_ptr<FirewallCoordinator> coordinator;
    std::unique_ptr<ContentView> view;
    std::vector<std::string> inspectedNames;
    std::function<void()> back;
    int approvalPagesOpened = 0;
    // What the last set-up found missing.
    launch::InstallationParts missingParts;
    // The sources of the helper's latest usage reply.
    std::vector<TrafficSourceUsage> sources;
};

TEST_F(ContentViewTest, ARowsSwitchBlocksAndTheBlockedRowStaysToBeAllowedAgain) {
    makeRunning();
    makeView();
    ASSERT_EQ(rowIndex("com.example.browser"), 0);
    ASSERT_EQ(rowIndex("com.example.mail"), 1);

    click(ApplicationRowDelegate::switchRect(rowRect("com.example.mail")).center());
    ASSERT_FALSE(rowOf(*coordinator, "com.example.mail")->isAllowed);
    EXPECT_TRUE(inspectedNames.empty()) << "a click on the switch only changes access";

    // A new period without its traffic: the blocked row stays, in its view too.
    coordinator->setPeriod(TrafficPeriod::lastHour);
    answerAll(Totals{{"com.example.browser", {1, 1}}});
    settings.set(ApplicationDisplayOptions::listViewKey, std::string("blocked"));
    view->refresh();
    ASSERT_EQ(view->listModel()->rowCount(), 1);
    EXPECT_EQ(view->listModel()->row(0).application.id, "com.example.mail");
    EXPECT_EQ(rowOf(*coordinator, "com.example.mail")->bytes, 0);

    click(ApplicationRowDelegate::switchRect(rowRect("com.example.mail")).center());
    EXPECT_TRUE(rowOf(*coordinator, "com.example.mail")->isAllowed);
    view->refresh();
    EXPECT_EQ(view->listModel()->rowCount(), 1) << "allowed under the pointer, the row stays to be blocked again";
    leaveList();
    EXPECT_EQ(view->listModel()->rowCount(), 0);
}

// Traffic re-sorts the list while the user points at it (the click meant for one row once blocked
// another): the rows keep their places until the pointer leaves, and a row's switch toggles that row,
// whatever arrives between press and release.
TEST_F(ContentViewTest, AClickActsOnTheRowUnderThePointerWhateverTrafficArrives) {
    makeRunning();
    makeView();
    auto* viewport = view->listView()->viewport();
    ASSERT_EQ(rowIndex("com.example.mail"), 1);
    const QPoint mailSwitch = ApplicationRowDelegate::switchRect(rowRect("com.example.mail")).center();
    QTest::mouseMove(viewport, mailSwitch);
    QTest::mousePress(viewport, Qt::LeftButton, {}, mailSwitch);

    // The mail's traffic overtakes the browser's between press and release.
    coordinator->refreshTraffic();
    answerAll(Totals{{"com.example.mail", {90'000, 5'000}}, {"com.example.browser", {9'000, 1'000}}});
    QApplication::processEvents();
    EXPECT_EQ(rowIndex("com.example.mail"), 1) << "rows keep their places under the pointer";
    EXPECT_EQ(view->listModel()->row(1).displayedBytes, 95'000) << "their figures do not wait";

    QTest::mouseRelease(viewport, Qt::LeftButton, {}, mailSwitch);
    EXPECT_FALSE(rowOf(*coordinator, "com.example.mail")->isAllowed);
    EXPECT_TRUE(rowOf(*coordinator, "com.example.browser")->isAllowed);
    QApplication::processEvents();
    EXPECT_EQ(rowIndex("com.example.mail"), 1);

    // A new application's row comes at the end meanwhile; the order follows the traffic once the pointer left.
    coordinator->refreshTraffic();
    answerAll(Totals{{"com.example.mail", {90'000, 5'000}},
                     {"com.example.browser", {9'000, 1'000}},
                     {"com.example.chat", {200'000, 0}}});
    QApplication::processEvents();
    EXPECT_EQ(rowIndex("com.example.chat"), 2);
    leaveList();
    EXPECT_EQ(rowIndex("com.example.chat"), 0);
    EXPECT_EQ(rowIndex("com.example.mail"), 1);
}

// A line that comes above the rows while the pointer rests on them (a warning that the filter stopped, a
// query that failed) pushed the row under the pointer down, so that a click landed on the next one: the rows
// stay where they are until the pointer leaves, and the lines show then.
TEST_F(ContentViewTest, RowsNeverMoveUnderThePointer) {
    makeRunning();
    makeView();
    auto* viewport = view->listView()->viewport();
    const QPoint mailSwitch = ApplicationRowDelegate::switchRect(rowRect("com.example.mail")).center();
    QTest::mouseMove(viewport, mailSwitch);
    QApplication::processEvents();
    ASSERT_TRUE(view->listView()->holdsRows());
    const auto inWindow = [&] { return viewport->mapTo(view.get(), rowRect("com.example.mail").topLeft()); };
    const QPoint placed = inWindow();

    coordinator->setFilterEnforcement(FilterEnforcement{true, true, false, true, std::nullopt});
    coordinator->refreshTraffic();
    helper.failAllUsage();
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(inWindow(), placed) << "the row moved under the pointer";
    click(mailSwitch);
    EXPECT_FALSE(rowOf(*coordinator, "com.example.mail")->isAllowed);
    EXPECT_TRUE(rowOf(*coordinator, "com.example.browser")->isAllowed);
    EXPECT_EQ(inWindow(), placed);

    leaveList();
    QApplication::processEvents();
    EXPECT_TRUE(view->header()->enforcementWarning()->isVisible());
    EXPECT_TRUE(view->usageErrorLine()->isVisible());
    EXPECT_GT(inWindow().y(), placed.y()) << "the lines above show once the pointer left";
}

// While something that enforces the decisions does not run, the red line is not contradicted: the switch
// stays on and the blocked row keeps its decision, both shown as not applied, and the row is not dimmed.
TEST_F(ContentViewTest, WhileNothingEnforcesThemDecisionsShowAsNotApplied) {
    makeRunning();
    makeView();
    click(ApplicationRowDelegate::switchRect(rowRect("com.example.mail")).center());
    ASSERT_FALSE(rowOf(*coordinator, "com.example.mail")->isAllowed);
    const struct {
        const char* what;
        FilterEnforcement seen;
        bool inForce;
    } cases[] = {
        {"everything runs", {true, true, true, true}, true},
        {"the filter program stopped", {true, true, false, true}, false},
        {"the traffic service stopped", {true, true, true, false}, false},
        {"everything runs again", {true, true, true, true}, true},
    };
    auto* toggle = view->header()->filterToggle();
    const auto* model = view->listModel();
    for (const auto& test : cases) {
        coordinator->setFilterEnforcement(test.seen);
        view->refresh();
        const auto& mail = model->row(rowIndex("com.example.mail"));
        EXPECT_TRUE(toggle->isOn()) << test.what;
        EXPECT_EQ(toggle->isApplied(), test.inForce) << test.what;
        EXPECT_EQ(toggle->accessibleDescription().toStdString(), test.inForce ? "On" : "On, not applied") << test.what;
        EXPECT_EQ(ApplicationRowDelegate::showsBlockInForce(*model, mail.application), test.inForce) << test.what;
        EXPECT_EQ(ApplicationRowDelegate::switchValue(mail, model->decisionsInForce()).toStdString(),
                  test.inForce ? "Blocked" : "Blocked, not applied")
            << test.what;
        EXPECT_EQ(storedRule("com.example.mail"), false) << test.what << ": the decision is kept";
    }
}

TEST_F(ContentViewTest, AClickOnARowOpensItsDetailsAndBackReturns) {
    makeRunning();
    makeView();
    click(rowRect("com.example.browser").center());
    ASSERT_EQ(inspectedNames.size(), 1U);
    ASSERT_TRUE(view->inspectedApplication());
    EXPECT_EQ(view->inspectedApplication()->id, "com.example.browser");
    EXPECT_FALSE(view->listView()->isVisible());
    back();
    EXPECT_FALSE(view->inspectedApplication());
    EXPECT_TRUE(view->listView()->isVisible());
}

TEST_F(ContentViewTest, WithTrafficControlOffRowsOfferNoSwitch) {
    makeRunning();
    coordinator->setTrafficControl(false);
    makeView();
    ASSERT_FALSE(coordinator->filterEnabled());
    click(ApplicationRowDelegate::switchRect(rowRect("com.example.mail")).center());
    EXPECT_TRUE(rowOf(*coordinator, "com.example.mail")->isAllowed);
    EXPECT_EQ(inspectedNames.size(), 1U) << "without the switch the whole row opens details";
}

TEST_F(ContentViewTest, RowsThatCannotBeEnforcedOfferNoSwitch) {
    MonitoredApplication unattributed;
    unattributed.id = "com.tovesmark.halvern.system-unattributed";
    EXPECT_FALSE(ApplicationRowDelegate::offersSwitch(unattributed));
    MonitoredApplication app;
    app.id = app.name = "com.example.mail";
    app.filterRuleIdentifier = app.id;
    EXPECT_TRUE(ApplicationRowDelegate::offersSwitch(app));
    app.availability = ApplicationAvailability::notInstalled;
    EXPECT_FALSE(ApplicationRowDelegate::offersSwitch(app));
}

TEST_F(ContentViewTest, HeaderFigureFollowsModeAndPrivateMode) {
    makeRunning();
    makeView();
    auto* header = view->header();
    EXPECT_EQ(header->figureText().toStdString(), L10n::formatByteCount(10'150));
    header->cycleTrafficHeaderMode();
    view->refresh();
    EXPECT_EQ(header->figureText().toStdString(), L10n::formatByteCount(9'100));
    EXPECT_EQ(view->listModel()->row(0).displayedBytes, 9000);
    settings.set(ApplicationDisplayOptions::privateModeKey, true);
    testing::processEventsUntil([&] { return header->figureText() == QStringLiteral("••••"); });
    EXPECT_EQ(header->figureText(), QStringLiteral("••••"));
    EXPECT_TRUE(header->sessionLine()->isVisible());
    EXPECT_TRUE(header->filterToggle()->isOn());
}

// An application added in the settings shows in the panel at once, before it has any traffic, and its switch
// blocks it; it stays listed, blocked, so that it can be allowed again.
TEST_F(ContentViewTest, AnAddedApplicationIsListedAtOnceAndItsSwitchBlocksIt) {
    makeRunning();
    makeView();
    ASSERT_EQ(rowIndex("com.example.added"), -1);
    coordinator->addApplications({"com.example.added", "Added", "/Applications/Added.app"});
    view->refresh();
    ASSERT_GE(rowIndex("com.example.added"), 0);
    click(ApplicationRowDelegate::switchRect(rowRect("com.example.added")).center());
    ASSERT_FALSE(rowOf(*coordinator, "com.example.added")->isAllowed);
    const auto& published = helper.lastPublished();
    EXPECT_NE(std::find(published.begin(), published.end(), "com.example.added"), published.end());
    view->refresh();
    EXPECT_GE(rowIndex("com.example.added"), 0);
}

TEST_F(ContentViewTest, SetupCardBeforeSetupOffersSetUpAndNotNow) {
    coordinator = make();
    makeView();
    auto* card = view->setupCard();
    ASSERT_TRUE(card->isVisible());
    EXPECT_TRUE(card->primaryButton()->isVisible());
    EXPECT_EQ(card->primaryButton()->text().toStdString(), L10n::text("Set Up Halvern"));
    EXPECT_TRUE(card->notNowButton()->isVisible());
    QTest::mouseClick(card->notNowButton(), Qt::LeftButton);
    EXPECT_FALSE(card->isVisible());
    EXPECT_EQ(standard.boolean(FirewallCoordinator::setupPromptDismissedKey), true);
}

TEST_F(ContentViewTest, SetupCardAfterAFailedStartOffersOnlyTryAgain) {
    store(FirewallCoordinator::setupStartedKey, true);
    coordinator = make();
    makeView();
    auto* card = view->setupCard();
    ASSERT_TRUE(card->isVisible());
    EXPECT_EQ(card->primaryButton()->text().toStdString(), L10n::text("Try Again"));
    EXPECT_FALSE(card->notNowButton()->isVisible()) << "Not Now would leave the card in place";
}

// Started after being added to the service's group but before logging in again, the user met four messages, none
// of which said to log out and in, and a Try Again that could not help: the panel says what mends it, before
// set-up as after a set-up that failed, and offers no set-up (nor tells of the failed queries it causes).
TEST_F(ContentViewTest, ANewUserNotYetInTheGroupIsToldToLogOutAndInAndOfferedNothingElse) {
    for (const bool setupStarted : {false, true}) {
        SCOPED_TRACE(setupStarted);
        store(FirewallCoordinator::setupStartedKey, setupStarted);
        coordinator = make();
        makeView();
        ASSERT_TRUE(view->setupCard()->isVisible());
        const HelperRefusal refusal{HelperRefusal::Reason::groupNotApplied, "halvern", "alice"};
        coordinator->setFilterEnforcement(FilterEnforcement{true, false, false, true, refusal});
        coordinator->refreshTraffic();
        helper.failAllUsage();
        view->refresh();
        auto* warning = view->header()->enforcementWarning();
        EXPECT_TRUE(warning->isVisible());
        EXPECT_EQ(warning->text().toStdString(), refusal.warning());
        EXPECT_NE(warning->text().indexOf(QStringLiteral("Log out and log in again.")), -1);
        EXPECT_FALSE(view->setupCard()->isVisible());
        EXPECT_FALSE(view->usageErrorLine()->isVisible());
        // Logged in again: the group applies, and set-up is offered as before.
        coordinator->setFilterEnforcement(FilterEnforcement{true, false, false, true, std::nullopt});
        view->refresh();
        EXPECT_TRUE(view->setupCard()->isVisible());
        view.reset();
    }
}

TEST_F(ContentViewTest, SetupCardWaitingForApprovalOpensTheApprovalPage) {
    store(FirewallCoordinator::setupStartedKey, true);
    helper.requiresApproval = true;
    missingParts.networkFilter = true;
    coordinator = make();
    makeView();
    auto* card = view->setupCard();
    ASSERT_TRUE(card->isVisible());
    EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("Finish Halvern setup"));
    // The helper's registration waits, and the last set-up found the filter's unit missing.
    EXPECT_TRUE(card->descriptionLabel()->text().startsWith(
        QStringLiteral("Approve Halvern's traffic helper and network filter as an administrator")));
    EXPECT_FALSE(card->notNowButton()->isVisible());
    const auto registrations = helper.registrations.size();
    QTest::mouseClick(card->primaryButton(), Qt::LeftButton);
    EXPECT_EQ(approvalPagesOpened, 1);
    EXPECT_EQ(helper.registrations.size(), registrations) << "the approval look never starts setup again";
}

// The approval look names the part that waits for the approval, in both interface languages; with none known it
// names Halvern alone.
TEST(NetworkControlSetupCard, TheApprovalLookNamesWhatIsMissing) {
    using Parts = launch::InstallationParts;
    const struct {
        Parts missing;
        HalvernLanguage language;
        const char* description;
    } cases[] = {
        {{false, true}, HalvernLanguage::english,
         "Approve Halvern's network filter as an administrator to finish connecting traffic monitoring and access "
         "rules."},
        {{true, false}, HalvernLanguage::english,
         "Approve Halvern's traffic helper as an administrator to finish connecting traffic monitoring and access "
         "rules."},
        {{true, true}, HalvernLanguage::english,
         "Approve Halvern's traffic helper and network filter as an administrator to finish connecting traffic "
         "monitoring and access rules."},
        {{}, HalvernLanguage::english,
         "Approve Halvern as an administrator to finish connecting traffic monitoring and access rules."},
        {{false, true}, HalvernLanguage::russian,
         "Разрешите сетевой фильтр Halvern от имени администратора, чтобы завершить подключение учёта трафика и "
         "правил доступа."},
        {{true, false}, HalvernLanguage::russian,
         "Разрешите помощника учёта трафика Halvern от имени администратора, чтобы завершить подключение учёта "
         "трафика и правил доступа."},
    };
    for (const auto& c : cases) {
        testing::ScopedLanguage language(c.language);
        NetworkControlSetupCard card;
        card.onPrimaryAction = [] {};
        SetupCardState state{true, true, false, false, c.missing};
        card.present(QStringLiteral("Show How to Approve"), state);
        EXPECT_EQ(card.descriptionLabel()->text().toStdString(), c.description);
        EXPECT_EQ(card.titleLabel()->text().toStdString(), L10n::text("Finish Halvern setup"));
    }
}

// Hovering a program's row shows where its bytes came from by the program's name as the row shows it.
TEST_F(ContentViewTest, HoveringARowNamesItsSources) {
    makeRunning();
    coordinator->refreshTraffic();
    answerAll(Totals{{"path./usr/bin/curl", {3'000'000, 1'000'000}}, {"com.example.browser", {9000, 1000}}});
    TrafficSourceEvidence curl;
    curl.signingIdentifier = "path./usr/bin/curl";
    curl.tokenKind = "process";
    sources = {{"path./usr/bin/curl", 3'000'000, 1'000'000, curl}};
    makeView();
    ASSERT_GE(rowIndex("path./usr/bin/curl"), 0);
    const auto name = view->listModel()->row(rowIndex("path./usr/bin/curl")).displayName;
    ASSERT_EQ(name, QStringLiteral("curl"));

    auto* viewport = view->listView()->viewport();
    const QPoint point = rowRect("path./usr/bin/curl").center();
    QTest::mouseMove(viewport, point);
    QHelpEvent hover(QEvent::ToolTip, point, viewport->mapToGlobal(point));
    QApplication::sendEvent(viewport, &hover);
    ASSERT_TRUE(testing::processEventsUntil([] { return QToolTip::isVisible(); }));
    EXPECT_EQ(QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText(), name + QStringLiteral(": 4 MB"));
    QToolTip::hideText();
}

TEST_F(ContentViewTest, UntrustedTextIsPlain) {
    makeRunning();
    makeView();
    EXPECT_EQ(view->usageErrorLine()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->setupCard()->titleLabel()->textFormat(), Qt::PlainText);
}

TEST(AddApplicationSheet, SearchesDisplayNamesAndAddsOnce) {
    const std::vector<DiscoveredApplication> candidates = {
        {"com.example.mail", "Mail Client", "/Applications/Mail Client.app"},
        {"com.example.browser", "Browser", "/Applications/Browser.app"},
    };
    EXPECT_EQ(filteredApplications(candidates, QString(), HalvernLanguage::english).size(), 2U);
    EXPECT_EQ(filteredApplications(candidates, QStringLiteral(" "), HalvernLanguage::english).size(), 1U);
    const auto found = filteredApplications(candidates, QStringLiteral("mAIL"), HalvernLanguage::english);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found.front().id, "com.example.mail");

    std::vector<std::string> added;
    AddApplicationSheet sheet(candidates, [&](const DiscoveredApplication& application) { added.push_back(application.id); });
    sheet.show();
    sheet.searchField()->setText(QStringLiteral("nothing like it"));
    EXPECT_TRUE(sheet.emptyState()->isVisible());
    sheet.searchField()->setText(QStringLiteral("brow"));
    ASSERT_EQ(sheet.list()->count(), 1);
    sheet.choose(0);
    sheet.choose(0);
    EXPECT_EQ(added, std::vector<std::string>{"com.example.browser"});
    EXPECT_FALSE(sheet.isVisible());
}

// Opened over the settings window as Add Application… opens it, the sheet takes what the user types
// into its search field, with or without its program button.
TEST(AddApplicationSheet, WhatIsTypedWhenItOpensSearches) {
    const std::vector<DiscoveredApplication> candidates = {
        {"com.example.mail", "Mail Client", "/Applications/Mail Client.app"},
        {"com.example.browser", "Browser", "/Applications/Browser.app"},
    };
    for (const bool offersPrograms : {false, true}) {
        SCOPED_TRACE(offersPrograms ? "with the program button" : "without it");
        QWidget settingsWindow;
        settingsWindow.resize(600, 500);
        settingsWindow.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&settingsWindow));
        AddApplicationSheet::ProgramApplication programs;
        if (offersPrograms) {
            programs = [](const std::filesystem::path&) { return std::optional<DiscoveredApplication>(); };
        }
        auto* sheet = new AddApplicationSheet(candidates, [](const DiscoveredApplication&) {}, &settingsWindow, programs);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowModality(Qt::WindowModal);
        sheet->open();
        // A window manager gives the new window the keyboard; the offscreen platform is told to.
        sheet->activateWindow();
        ASSERT_TRUE(testing::processEventsUntil([&] { return QApplication::activeWindow() == sheet; }));
        EXPECT_EQ(QApplication::focusWidget(), sheet->searchField());
        for (const char key : std::string_view("brow")) {
            QTest::keyClick(sheet->windowHandle(), key);
        }
        EXPECT_EQ(sheet->searchField()->text(), QStringLiteral("brow"));
        ASSERT_EQ(sheet->list()->count(), 1);
        sheet->reject();
    }
}

} // namespace
} // namespace halvern
