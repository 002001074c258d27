/*
 * These tests drive the settings window controller on top of the automation fixture's settings,
 * coordinator and automation objects. Each test opens the window through the show helper, moves
 * between sidebar rows and checks the page shown, its questions and its texts. Some tests switch
 * the interface language. The language state is shared between tests, so those tests set English
 * again at their end. The last tests build their own filter service or coordinator before the
 * window is shown.
 */
#include "app/automation/controller/tests/AutomationFixture.h"
#include "app/coordination/filter-service/NetworkFilterService.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/localization/HalvernLanguageView.h"
#include "app/platform/open-url/UrlOpener.h"
#include "app/platform/settings/Settings.h"
#include "app/settings/automation-editor/AutomationSettingsView.h"
#include "app/settings/common/SettingsDetailScrollView.h"
#include "app/settings/pages/InformationPages.h"
#include "app/settings/pages/PanelPage.h"
#include "app/settings/pages/TrafficControlPage.h"
#include "app/settings/window/HalvernSettingsNavigation.h"
#include "app/settings/window/HalvernSettingsView.h"
#include "app/settings/window/HalvernSettingsWindowController.h"
#include "app/shell/notifications/AppNotifications.h"
#include "app/shell/panel-content/AddApplicationSheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

namespace halvern {
namespace {

using namespace testing;

// The fixture builds one controller per test over its own settings, language and notifications.
class SettingsWindow : public AutomationFixture {
protected:
    void SetUp() override {
        // The fixture's objects are made first, because the controller and the show helper refer
        // to them.
        make();
        windows = std::make_unique<HalvernSettingsWindowController>(settings, language, notifications);
    }
    void TearDown() override {
        // The controller goes first. The event loop then runs for the whole timeout, since the
        // condition never holds, so deferred deletions and queued presentations finish before the
        // fixture's members are destroyed.
        windows.reset();
        processEventsUntil([] { return false; }, 0.05);
    }

    // Shows the window and waits until it is presented.
    HalvernSettingsView& show(std::optional<HalvernSettingsSection> section = std::nullopt) {
        // The window is presented only after the asking event has finished, so its visibility is
        // awaited rather than checked at once.
        windows->showSettings(*coordinator, section);
        EXPECT_TRUE(waitFor([&] { return windows->settingsWindow()->isVisible(); }));
        // After a show request the content exists, so dereferencing it here is valid.
        return *windows->content();
    }
    template <typename Page>
    Page* shownPage(HalvernSettingsView& view) {
        // A page that fills the detail is the detail page itself. A scrolling page sits inside a
        // wrapper and is found among its children. The result is null when the shown page is of
        // another type.
        if (auto* page = qobject_cast<Page*>(view.detailPage())) {
            return page;
        }
        return view.detailPage()->findChild<Page*>();
    }
    // Precondition: the Traffic Control section is the one shown.
    TrafficControlPage& trafficPage(HalvernSettingsView& view) { return *shownPage<TrafficControlPage>(view); }
    // Clicks the first destructive button to accept, or the first button of any other role to
    // decline. With no such button the test fails, and with no question the assertion returns
    // early.
    static void answer(QMessageBox* question, bool accept) {
        ASSERT_NE(question, nullptr);
        for (auto* button : question->buttons()) {
            const bool destructive = question->buttonRole(button) == QMessageBox::DestructiveRole;
            if (destructive == accept) {
                button->click();
                return;
            }
        }
        FAIL() << "no such button";
    }

    // Built on the shared language state, so a language set here stays set for later tests until
    // it is set back.
    HalvernLanguageSettings language{L10n::State::shared(), settings};
    AppNotifications notifications;
    std::unique_ptr<HalvernSettingsWindowController> windows;
};

// Seven rows, in the order of allHalvernSettingsSections.
TEST_F(SettingsWindow, EverySectionIsReachableFromTheSidebar) {
    auto& view = show();
    EXPECT_EQ(windows->settingsWindow()->windowTitle(), "Halvern Settings");
    EXPECT_GE(windows->settingsWindow()->minimumWidth(), 760);
    ASSERT_EQ(view.sidebar()->count(), 7);
    EXPECT_EQ(view.sidebar()->item(2)->text(), "Profiles & Automation");
    // One check per row. The automation and language pages are the detail page itself; the others
    // are looked up through the scroll wrapper.
    const std::function<bool(QWidget*)> pages[] = {
        [&](QWidget*) { return shownPage<TrafficControlPage>(view) != nullptr; },
        [&](QWidget*) { return shownPage<PanelPage>(view) != nullptr; },
        [](QWidget* page) { return qobject_cast<AutomationSettingsView*>(page) != nullptr; },
        [](QWidget* page) { return qobject_cast<HalvernLanguageView*>(page) != nullptr; },
        [&](QWidget*) { return shownPage<VpnPage>(view) != nullptr; },
        [&](QWidget*) { return shownPage<HelpPage>(view) != nullptr; },
        [&](QWidget*) { return shownPage<AboutHalvernView>(view) != nullptr; },
    };
    for (int row = 0; row < 7; ++row) {
        // Selecting a row updates both the shared navigation and the view's section.
        view.sidebar()->setCurrentRow(row);
        const auto section = allHalvernSettingsSections[row];
        EXPECT_EQ(windows->navigation().selection(), section);
        EXPECT_EQ(view.shownSection(), section);
        EXPECT_TRUE(pages[row](view.detailPage())) << toText(section);
        // The scrolling pages sit in the one column; the editor and the language page fill the detail.
        const bool scrolls = qobject_cast<SettingsDetailScrollView*>(view.detailPage()) != nullptr;
        // The automation and language sections fill the detail area; every other section sits in
        // the one scrolling column.
        EXPECT_EQ(scrolls, section != HalvernSettingsSection::automation && section != HalvernSettingsSection::language);
    }
    // No selection shows Traffic Control.
    view.sidebar()->setCurrentRow(-1);
    EXPECT_FALSE(windows->navigation().selection());
    EXPECT_NE(shownPage<TrafficControlPage>(view), nullptr);
}

TEST_F(SettingsWindow, AShowRequestSwitchesTheOpenWindowAndHidesThePanel) {
    // Each show request announces the window, even when the window already exists.
    QSignalSpy announced(&notifications, &AppNotifications::willPresentAuxiliaryWindow);
    auto& view = show();
    EXPECT_EQ(view.shownSection(), HalvernSettingsSection::traffic);
    auto* window = windows->settingsWindow();
    // A second request on the open window switches its section in place. The window and the
    // content stay the same.
    auto& again = show(HalvernSettingsSection::about);
    EXPECT_EQ(windows->settingsWindow(), window) << "one window";
    EXPECT_EQ(&again, &view);
    EXPECT_EQ(view.shownSection(), HalvernSettingsSection::about);
    // Announcements come after the asking event, so they are awaited. The second one carries the
    // same window as its QObject argument.
    ASSERT_TRUE(waitFor([&] { return announced.count() == 2; }));
    EXPECT_EQ(announced.at(1).at(0).value<QObject*>(), window);
}

// Without a window manager's decorations the window still closes from the keyboard.
TEST_F(SettingsWindow, EscapeAndControlWCloseTheWindow) {
    // Each pass shows the window again. After the previous pass closed it, this builds fresh
    // content.
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_Escape, Qt::NoModifier}, std::pair{Qt::Key_W, Qt::ControlModifier}}) {
        show();
        auto* window = windows->settingsWindow();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        // The key goes to the focused widget when there is one, otherwise to the window.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, key, modifiers);
        EXPECT_FALSE(window->isVisible()) << QKeySequence(key | modifiers).toString().toStdString();
        // Closing drops the content as well as hiding the window.
        EXPECT_EQ(windows->content(), nullptr);
    }
}

// Scrolling down the automation page over a picker scrolls the page; the picker changes only once chosen
// (it once changed the first binding's profile without a click).
TEST_F(SettingsWindow, TheWheelScrollsThePageOverAControlThatWasNotChosen) {
    automation->setConfiguration(withProfile());
    auto& view = show(HalvernSettingsSection::automation);
    // The window is shrunk to its minimum height so the page overflows; the scroll bar must get a
    // range before the wheel can move it.
    windows->settingsWindow()->resize(900, 520);
    auto* page = qobject_cast<AutomationSettingsView*>(view.detailPage());
    ASSERT_NE(page, nullptr);
    auto* scroll = page->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    ASSERT_TRUE(waitFor([&] { return scroll->verticalScrollBar()->maximum() > 0; }));
    QComboBox* picker = nullptr;
    // Takes the first visible picker with more than one entry that sits on entry 0, so a wheel
    // step down could move it to entry 1.
    for (auto* candidate : scroll->widget()->findChildren<QComboBox*>()) {
        if (candidate->isVisible() && candidate->count() > 1 && candidate->currentIndex() == 0) {
            picker = candidate;
            break;
        }
    }
    ASSERT_NE(picker, nullptr);
    const int chosen = picker->currentIndex();
    const auto wheel = [&] {
        const QPointF at(picker->width() / 2.0, picker->height() / 2.0);
        // An angle delta of -120 is one notch of the wheel, downward.
        QWheelEvent event(at, picker->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // As the window system's: Qt hands out focus by the focus policy before any filter sees it.
        QSpontaneKeyEvent::setSpontaneous(&event);
        // Delivered straight to the picker, as if the pointer were over its centre.
        QApplication::instance()->notify(picker, &event);
    };
    // The scroll area holds focus, so the picker has not been chosen.
    scroll->setFocus();
    wheel();
    EXPECT_EQ(picker->currentIndex(), chosen);
    EXPECT_GT(scroll->verticalScrollBar()->value(), 0);

    // Chosen (focused), the picker takes the wheel as usual.
    picker->setFocus();
    // Focus is awaited before the second wheel step.
    ASSERT_TRUE(waitFor([&] { return picker->hasFocus(); }));
    wheel();
    EXPECT_NE(picker->currentIndex(), chosen);
}

TEST_F(SettingsWindow, AfterClosingTheWindowOpensWithAFreshContentOnTheLastSection) {
    // Row 5 is the Help section. It becomes the last section chosen before the window closes.
    auto& view = show(HalvernSettingsSection::panel);
    view.sidebar()->setCurrentRow(5);
    // Opens a question, so the test can show that it does not reach the next content.
    view.confirmRulesReset();
    ASSERT_NE(view.rulesResetQuestion(), nullptr);
    QPointer<HalvernSettingsView> first(&view);
    windows->settingsWindow()->close();
    EXPECT_EQ(windows->content(), nullptr);
    // The old view is deleted later, through the event loop, so its pointer is awaited to become
    // null.
    ASSERT_TRUE(waitFor([&] { return first.isNull(); }));

    // No section is asked for, so the last one chosen, Help, is shown in the fresh content.
    auto& fresh = show();
    EXPECT_EQ(fresh.shownSection(), HalvernSettingsSection::help);
    EXPECT_EQ(fresh.rulesResetQuestion(), nullptr);
    EXPECT_EQ(fresh.trafficResetQuestion(), nullptr);
    EXPECT_EQ(fresh.applicationPicker(), nullptr);
}

TEST_F(SettingsWindow, ResettingTheRulesAsksFirst) {
    coordinator->setFilterEnabled(true);
    auto& view = show();
    auto& page = trafficPage(view);
    page.resetRulesButton()->click();
    ASSERT_NE(view.rulesResetQuestion(), nullptr);
    EXPECT_EQ(view.rulesResetQuestion()->text(), "Reset saved access rules?");
    // Declining leaves the filter on. Accepting resets the rules, which also turns traffic control
    // off.
    answer(view.rulesResetQuestion(), false);
    EXPECT_TRUE(coordinator->filterEnabled()) << "cancelled: nothing reset";

    page.resetRulesButton()->click();
    answer(view.rulesResetQuestion(), true);
    EXPECT_FALSE(coordinator->filterEnabled()) << "reset: traffic control off";
}

// A window manager shows a question's title in its title bar too, in bold, beside the window's buttons: the
// question is wide enough for the whole title there, in either language (a message box is otherwise only as
// wide as its text, and the title bar cut the title short).
TEST_F(SettingsWindow, TheResetQuestionsAreWideEnoughForTheirWholeTitleInATitleBar) {
    auto& view = show();
    // Both questions are checked in both languages, since the title's width depends on the
    // language.
    for (const auto shown : {HalvernLanguage::english, HalvernLanguage::russian}) {
        language.setLanguage(shown);
        for (const auto ask :
             {&HalvernSettingsView::confirmTrafficReset, &HalvernSettingsView::confirmRulesReset}) {
            (view.*ask)();
            QMessageBox* question = ask == &HalvernSettingsView::confirmRulesReset
                                        ? view.rulesResetQuestion()
                                        : view.trafficResetQuestion();
            ASSERT_NE(question, nullptr);
            ASSERT_TRUE(waitFor([&] { return question->isVisible(); }));
            QFont bold = question->font();
            bold.setBold(true);
            // Room for the title bar's buttons is taken as six bold line heights. For example, a
            // line height of 17 pixels gives 102 pixels on top of the title's width.
            const int buttons = 3 * 2 * QFontMetrics(bold).height();
            EXPECT_GE(question->width(),
                      QFontMetrics(bold).horizontalAdvance(question->windowTitle()) + buttons)
                << question->windowTitle().toStdString();
            // The title repeats the question's text, which is why a cut title would lose words.
            EXPECT_EQ(question->windowTitle(), question->text());
            answer(question, false);
        }
    }
    // Sets English again for later tests that share the language state.
    language.setLanguage(HalvernLanguage::english);
}

TEST_F(SettingsWindow, ResettingTheHistoryAsksFirstAndShowsHowItEnded) {
    int resets = 0;
    bool succeeds = false;
    std::function<void(bool)> pending;
    // The fixture's coordinator is replaced by one whose ledger reset is recorded. The test then
    // decides when the reset ends and how.
    coordinator.reset();
    FirewallCoordinator::Environment environment;
    environment.catalog = &catalog;
    environment.workspace = &workspace;
    environment.icons = &icons;
    environment.iconDirectory = root.path() / "icons";
    environment.observeWorkspace = false;
    environment.bridge = bridge.operations();
    // Counts each request and keeps its completion, without calling it.
    environment.bridge.resetTrafficLedger = [&](std::function<void(bool)> done) {
        ++resets;
        pending = std::move(done);
    };
    // Built from the fixture's catalog, workspace, icons and bridge. Only the ledger reset
    // differs.
    coordinator = std::make_unique<FirewallCoordinator>(settings, std::move(environment));

    auto& view = show();
    // A pointer is kept because the page stays the same while the reset runs.
    auto* page = &trafficPage(view);
    page->resetHistoryButton()->click();
    ASSERT_NE(view.trafficResetQuestion(), nullptr);
    EXPECT_EQ(view.trafficResetQuestion()->text(), "Reset local traffic history?");
    answer(view.trafficResetQuestion(), false);
    // Declining never reaches the bridge.
    EXPECT_EQ(resets, 0);

    page->resetHistoryButton()->click();
    answer(view.trafficResetQuestion(), true);
    ASSERT_EQ(resets, 1);
    // The label shows progress until the completion is called.
    EXPECT_EQ(page->resetOutcomeLabel()->text(), "Resetting local traffic history…");
    // A failed completion (false) leaves the label visible with the failure text.
    pending(succeeds);
    EXPECT_TRUE(page->resetOutcomeLabel()->isVisible());
    EXPECT_EQ(page->resetOutcomeLabel()->text(), "Could not reset traffic statistics: the traffic service did not respond.");

    page->resetHistoryButton()->click();
    answer(view.trafficResetQuestion(), true);
    // A second reset, completed with success, replaces the failure text.
    pending(true);
    EXPECT_EQ(page->resetOutcomeLabel()->text(), "Local traffic history was reset.");
}

TEST_F(SettingsWindow, TheTrafficSwitchFollowsTheCoordinator) {
    auto& view = show();
    auto& page = trafficPage(view);
    EXPECT_FALSE(page.trafficSwitch()->isChecked());
    // The switch follows changes made on the coordinator, without a click.
    coordinator->setFilterEnabled(true);
    EXPECT_TRUE(page.trafficSwitch()->isChecked());
    EXPECT_EQ(page.statusText()->text(), QString::fromStdString(coordinator->accountingStatusText()));
    // The status comes from the coordinator and is shown as plain text.
    EXPECT_EQ(page.statusText()->textFormat(), Qt::PlainText);
    // A click on the switch goes back to the coordinator.
    page.trafficSwitch()->click();
    EXPECT_FALSE(coordinator->filterEnabled());
}

// An extension whose activation waits for the user's approval until the test lets it finish.
class HeldExtensions : public netfilter::SystemExtensionManager {
public:
    // Keeps the request and then reports, on the request's own queue, that it waits for approval.
    // The delegate is checked because the request may have lost it.
    void submitRequest(std::shared_ptr<netfilter::SystemExtensionRequest> request) override {
        held = request;
        request->queue().async([request] {
            if (const auto delegate = request->delegate()) {
                delegate->requestNeedsUserApproval(*request);
            }
        });
    }
    // Requires a submitted request. It reports completion on that request's queue.
    void finish() {
        held->queue().async([request = held] {
            if (const auto delegate = request->delegate()) {
                delegate->didFinishWithResult(*request, netfilter::SystemExtensionRequestResult::completed);
            }
        });
    }

    std::shared_ptr<netfilter::SystemExtensionRequest> held; // GUI thread
};

class SettingsWindowDuringSetUp : public SettingsWindow {
protected:
    void SetUp() override {
        // Set before the base SetUp, so the service made there uses the held extensions. Setting
        // it after SetUp would leave the system's extensions in place.
        makeNetworkFilterService = [this] {
            auto platform = NetworkFilterService::Platform::system();
            platform.extensions = extensions;
            return std::make_unique<NetworkFilterService>(std::move(platform));
        };
        SettingsWindow::SetUp();
    }
    NetworkFilterService::State::Kind filterState() const { return coordinator->networkFilterService().state().kind(); }

    std::shared_ptr<HeldExtensions> extensions = std::make_shared<HeldExtensions>();
};

// Set-up is offered only while it is needed: once it is done and the filter runs, the page no longer offers it.
TEST_F(SettingsWindowDuringSetUp, SetUpIsOfferedOnlyWhileItIsNeeded) {
    auto& page = trafficPage(show());
    // Set-up is offered while the extension waits for the user's approval.
    ASSERT_TRUE(waitFor([&] { return filterState() == NetworkFilterService::State::Kind::awaitingUserApproval; }));
    EXPECT_TRUE(page.setupSection()->isVisibleTo(&page));
    extensions->finish();
    // Once activation completes and the filter is active, set-up is hidden.
    ASSERT_TRUE(waitFor([&] { return filterState() == NetworkFilterService::State::Kind::active; }));
    EXPECT_FALSE(page.setupSection()->isVisibleTo(&page));
}

TEST_F(SettingsWindow, ThePanelPageWritesThePanelsSettings) {
    auto& view = show(HalvernSettingsSection::panel);
    auto& page = *shownPage<PanelPage>(view);
    // Defaults shown by the page: sort by data used, all apps, both switches off.
    EXPECT_EQ(page.sortPicker()->currentText(), "Data Used");
    EXPECT_EQ(page.viewPicker()->currentText(), "All Apps");
    EXPECT_FALSE(page.hideUninstalledSwitch()->isChecked());
    EXPECT_FALSE(page.privateModeSwitch()->isChecked());
    page.sortPicker()->setCurrentIndex(1);
    // setCurrentIndex alone does not emit activated, which is the user's choice that the page
    // writes. So the signal is emitted by hand. Entry 1 writes "name"; entry 2 of the view picker
    // writes "blocked".
    Q_EMIT page.sortPicker()->activated(1);
    EXPECT_EQ(settings.string("halvern.sortOrder"), "name");
    page.viewPicker()->setCurrentIndex(2);
    Q_EMIT page.viewPicker()->activated(2);
    EXPECT_EQ(settings.string("halvern.listView"), "blocked");
    page.privateModeSwitch()->click();
    EXPECT_EQ(settings.boolean("halvern.privateMode"), true);
    page.hideUninstalledSwitch()->click();
    EXPECT_EQ(settings.boolean("halvern.hideUninstalledApplications"), true);
    // The size reset only notifies; it is counted as exactly one signal.
    QSignalSpy reset(&notifications, &AppNotifications::resetPanelSize);
    page.resetPanelSizeButton()->click();
    EXPECT_EQ(reset.count(), 1);

    // Another language: other labels, the same choices.
    language.setLanguage(HalvernLanguage::russian);
    // The page is looked up again through the content after the switch.
    auto& russian = *shownPage<PanelPage>(*windows->content());
    EXPECT_EQ(russian.sortPicker()->currentText(), "Название");
    EXPECT_EQ(windows->content()->sidebar()->item(1)->text(), "Панель");
    EXPECT_EQ(windows->settingsWindow()->windowTitle(), "Настройки Halvern");
    language.setLanguage(HalvernLanguage::english);
}

TEST_F(SettingsWindow, TheSupportLinkIsAnHttpsPageForTheLanguage) {
    // With no base there is no link. The English page is "support/" under the base, and Russian
    // adds "ru/" before it.
    EXPECT_FALSE(supportPageURL(std::nullopt, HalvernLanguage::english));
    EXPECT_EQ(supportPageURL("https://example.com/halvern/", HalvernLanguage::english),
              QUrl("https://example.com/halvern/support/"));
    EXPECT_EQ(supportPageURL("https://example.com/halvern/", HalvernLanguage::russian),
              QUrl("https://example.com/halvern/ru/support/"));
    // A base whose path does not end in a slash loses its last segment.
    EXPECT_EQ(supportPageURL("https://example.com/halvern", HalvernLanguage::english),
              QUrl("https://example.com/support/"));
    // Only https bases give a link. Other schemes and unparsable text give none.
    EXPECT_FALSE(supportPageURL("http://example.com/", HalvernLanguage::english));
    EXPECT_FALSE(supportPageURL("file:///etc/", HalvernLanguage::english));
    EXPECT_FALSE(supportPageURL("not an address", HalvernLanguage::english));

    auto& view = show(HalvernSettingsSection::help);
    // Without a base the Help page shows the fallback text and no support button.
    EXPECT_NE(shownPage<HelpPage>(view)->fallbackText(), nullptr);
    EXPECT_EQ(shownPage<HelpPage>(view)->supportButton(), nullptr);

    settings.set(supportBaseURLKey, "https://example.com/halvern/");
    // Leaving the row and coming back shows the page again, now with the new setting.
    view.sidebar()->setCurrentRow(0);
    view.sidebar()->setCurrentRow(5);
    auto* help = shownPage<HelpPage>(view);
    ASSERT_NE(help->supportButton(), nullptr);
    std::vector<QUrl> opened;
    // The recorder catches the opened address instead of a real browser opening it.
    app::UrlOpener::Recorder recorder([&](const QUrl& url) { opened.push_back(url); });
    help->supportButton()->click();
    EXPECT_EQ(opened, std::vector{QUrl("https://example.com/halvern/support/")});
}

// What a page says: its labels, buttons and box titles.
QStringList shownTexts(const QWidget& page) {
    // findChildren searches recursively, so texts inside nested boxes count too. Empty texts are
    // included.
    QStringList texts;
    for (const auto* label : page.findChildren<QLabel*>()) {
        texts << label->text();
    }
    for (const auto* button : page.findChildren<QAbstractButton*>()) {
        texts << button->text();
    }
    for (const auto* box : page.findChildren<QGroupBox*>()) {
        texts << box->title();
    }
    return texts;
}

TEST_F(SettingsWindow, ItsTextsAreTrueHereAndTheHelpPageAgreesWithItself) {
    // Names of another platform's features, in English and in Russian.
    const QRegularExpression otherPlatform(
        QString::fromUtf8(R"(\bmacOS\b|\bMac\b|menu bar|System Settings|Finder|строк[аеи] меню)"));
    for (const auto shown : allHalvernLanguages) {
        language.setLanguage(shown);
        auto& view = show();
        // Every section is checked, in each language.
        for (int row = 0; row < view.sidebar()->count(); ++row) {
            view.sidebar()->setCurrentRow(row);
            for (const auto& text : shownTexts(*view.detailPage())) {
                EXPECT_FALSE(text.contains(otherPlatform)) << text.toStdString();
            }
        }
        // Without a support page the Help page sends no one to it; it says what a report needs.
        view.sidebar()->setCurrentRow(5);
        const auto help = shownTexts(*shownPage<HelpPage>(view));
        const auto visit = QString::fromStdString(L10n::text("For help with Halvern, visit the support page."));
        // Without a support base the Help page has no line sending the user to a support page.
        EXPECT_FALSE(help.contains(visit));
        ASSERT_NE(shownPage<HelpPage>(view)->fallbackText(), nullptr);
        EXPECT_TRUE(help.contains(shownPage<HelpPage>(view)->fallbackText()->text()));
        // The fallback text points to the About page for what a report needs.
        EXPECT_TRUE(shownPage<HelpPage>(view)->fallbackText()->text().contains(
            QString::fromStdString(L10n::text("About Halvern"))));

        settings.set(supportBaseURLKey, "https://example.com/halvern/");
        view.sidebar()->setCurrentRow(0);
        view.sidebar()->setCurrentRow(5);
        // With a base the visit line appears and the fallback goes.
        EXPECT_TRUE(shownTexts(*shownPage<HelpPage>(view)).contains(visit));
        EXPECT_EQ(shownPage<HelpPage>(view)->fallbackText(), nullptr);
        // The base is removed, so the next language starts without it again.
        settings.remove(supportBaseURLKey);
    }
    language.setLanguage(HalvernLanguage::english);
}

TEST_F(SettingsWindow, TheAboutPageShowsTheBuildsVersionAndClosedNotices) {
    // A missing version becomes "1.0" and a missing build becomes "1". For example, a missing
    // version with build 41 gives "Version 1.0 (41)".
    EXPECT_EQ(aboutVersionText("2.3", "41"), "Version 2.3 (41)");
    EXPECT_EQ(aboutVersionText(std::nullopt, "41"), "Version 1.0 (41)");
    EXPECT_EQ(aboutVersionText("2.3", std::nullopt), "Version 2.3 (1)");
    auto& view = show(HalvernSettingsSection::about);
    auto& about = *shownPage<AboutHalvernView>(view);
    EXPECT_EQ(about.versionLabel()->text().toStdString(), AboutHalvernView::versionText());
    // In this build both are missing, so the version text reads "Version 1.0 (1)".
    EXPECT_EQ(AboutHalvernView::versionText(), "Version 1.0 (1)");
    ASSERT_EQ(about.notices().size(), 3u);
    // All three notices start closed.
    for (const auto& [toggle, text] : about.notices()) {
        EXPECT_FALSE(text->isVisible());
    }
    // Opening one notice leaves the others closed.
    about.notices()[1].first->click();
    EXPECT_TRUE(about.notices()[1].second->isVisible());
    EXPECT_FALSE(about.notices()[0].second->isVisible());
}

// The sheet closes once it added a program: the page says what was added (the sheet closed without a word),
// in the interface language, and nothing when the sheet was closed without adding.
TEST_F(SettingsWindow, TheAddApplicationSheetAddsTheChosenApplicationAndThePageConfirmsIt) {
    auto& view = show();
    auto* confirmation = trafficPage(view).additionOutcomeLabel();
    trafficPage(view).addApplicationButton()->click();
    ASSERT_NE(view.applicationPicker(), nullptr);
    // A sheet closed without adding shows no confirmation.
    view.applicationPicker()->reject();
    EXPECT_FALSE(confirmation->isVisibleTo(&trafficPage(view)));

    trafficPage(view).addApplicationButton()->click();
    auto* sheet = qobject_cast<AddApplicationSheet*>(view.applicationPicker());
    ASSERT_NE(sheet, nullptr);
    // Adding a program closes the sheet and fills the page's confirmation with the added name.
    ASSERT_TRUE(sheet->addProgram("/bin/sh"));
    EXPECT_TRUE(confirmation->isVisibleTo(&trafficPage(view)));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^“.+” was added to Halvern’s list of applications\\.$"))
                    .match(confirmation->text())
                    .hasMatch())
        << confirmation->text().toStdString();

    language.setLanguage(HalvernLanguage::russian);
    // The page is awaited and looked up again after the switch, and it keeps the confirmation in
    // the new language.
    ASSERT_TRUE(waitFor([&] { return shownPage<TrafficControlPage>(view) != nullptr; }));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^Приложение «.+» добавлено в список приложений Halvern\\.$"))
            .match(trafficPage(view).additionOutcomeLabel()->text())
            .hasMatch())
        << trafficPage(view).additionOutcomeLabel()->text().toStdString();
    language.setLanguage(HalvernLanguage::english);
}

// While the helper refuses this app, the page says why and offers no set-up, which cannot mend it.
TEST_F(SettingsWindow, ARefusedAppIsToldWhyAndOfferedNoSetUp) {
    auto& page = trafficPage(show());
    // Set-up is offered until the helper refuses the app.
    EXPECT_TRUE(page.setupSection()->isVisibleTo(&page));
    const HelperRefusal refusal{HelperRefusal::Reason::groupNotApplied, "halvern", "alice"};
    // The refusal hides set-up and becomes the status text, including its hint to log in again.
    coordinator->setFilterEnforcement(FilterEnforcement{true, false, false, true, refusal});
    EXPECT_FALSE(page.setupSection()->isVisibleTo(&page));
    EXPECT_EQ(page.statusText()->text().toStdString(), refusal.warning());
    EXPECT_NE(page.statusText()->text().indexOf(QStringLiteral("Log out and log in again.")), -1);
}

} // namespace
} // namespace halvern
