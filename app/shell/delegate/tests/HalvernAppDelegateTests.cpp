/*
 * Exercises the app delegate's launch, reopen, menu, keyboard and window-activation handling
 * against a fixture that replaces each of its neighbours with a recorder, and tests
 * isRecoveryLaunch and SingleInstance on their own. makeDelegate wires every Environment hook to
 * fields of the fixture. A test then drives finishLaunching, handleReopen or the status item's
 * menu and reads what was made, told or started. Each delegate test ends with tearDown, and the
 * panel's visibility is awaited through processEventsUntil wherever showing goes through the event
 * loop.
 */
#include "app/shell/delegate/HalvernAppDelegate.h"

#include "app/automation/controller/AutomationController.h"
#include "app/coordination/coordinator/tests/CoordinatorFixture.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/platform/reduce-motion/ReduceMotion.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/status-item/FakeStatusItem.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/shell/delegate/LaunchOptions.h"
#include "app/shell/delegate/SingleInstance.h"
#include "app/shell/notifications/AppNotifications.h"
#include "app/shell/panel-window/HalvernMenuPanel.h"
#include "app/shell/presentation/MenuPanelPresenter.h"

#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halvern {
namespace {

// The delegate with every neighbour recorded.
class DelegateTest : public ::testing::Test, public testing::CoordinatorFixture {
protected:
    std::unique_ptr<HalvernAppDelegate> makeDelegate(std::vector<std::string> arguments) {
        HalvernAppDelegate::Environment environment;
        environment.arguments = std::move(arguments);
        environment.settings = &settings;
        environment.language = &language;
        environment.reduceMotion = &reduceMotion;
        environment.notifications = &notifications;
        // The coordinator is made on the first request only and counted, so a test can tell a
        // launch that needed the firewall (one) from a recovery launch that must make none.
        environment.firewall = [this]() -> FirewallCoordinator& {
            if (!coordinator) {
                ++firewallsMade;
                coordinator = make();
            }
            return *coordinator;
        };
        environment.makeStatusItem = [this] {
            auto item = std::make_unique<app::FakeStatusItem>();
            item->geometry = QRect(600, 0, 28, 24);
            // Setting noTray before makeDelegate makes the item report no button, which is the
            // trayless case.
            item->buttonPresent = !noTray;
            // Kept as a raw pointer to the item the delegate now owns; it stays null when no item
            // was asked for.
            statusItem = item.get();
            return item;
        };
        // The completion is held rather than called, so a test decides when recovery finishes and
        // can check what happens before that.
        environment.runRecovery = [this](FilterShutdownCompletion done) { recoveryCompletion = std::move(done); };
        environment.tellTerminal = [this](const std::string& sentence, bool failure) {
            told.emplace_back(sentence, failure);
        };
        environment.terminate = [this] { ++terminations; };
        environment.startLiveMonitor = [this](FirewallCoordinator&) { events.push_back("live monitor started"); };
        environment.stopLiveMonitor = [this] { events.push_back("live monitor stopped"); };
        environment.closeLiveMonitor = [this] { events.push_back("live monitor closed"); };
        // Records where the scripting service starts relative to automation; a normal launch
        // expects the service to start before the coordinator's automation reports started.
        environment.startScriptingService = [this](FirewallCoordinator& firewall) {
            events.push_back(firewall.automation().isStarted() ? "scripting started after automation"
                                                               : "scripting started before automation");
        };
        environment.openSettings = [this](FirewallCoordinator&) { events.push_back("settings opened"); };
        return std::make_unique<HalvernAppDelegate>(std::move(environment));
    }

    app::Settings& settings = standard;
    HalvernLanguageSettings language{L10n::State::shared(), settings};
    app::ReduceMotion reduceMotion;
    AppNotifications notifications;
    std::unique_ptr<FirewallCoordinator> coordinator;
    bool noTray = false;
    int firewallsMade = 0;
    int terminations = 0;
    app::FakeStatusItem* statusItem = nullptr;
    FilterShutdownCompletion recoveryCompletion;
    std::vector<std::pair<std::string, bool>> told;
    std::vector<std::string> events;
};

// Only the exact switch counts, at any position; a form with =1 appended does not, and neither do
// other options.
TEST(LaunchOptions, TheRecoverySwitchCountsAnywhere) {
    EXPECT_FALSE(isRecoveryLaunch({}));
    EXPECT_FALSE(isRecoveryLaunch({"--disable-network-filter=1", "--confirm-uninstalled-app"}));
    EXPECT_TRUE(isRecoveryLaunch({"--disable-network-filter"}));
    EXPECT_TRUE(isRecoveryLaunch({"-a", "--disable-network-filter", "b"}));
}

// Whatever came of it, the terminal is told in one sentence (a failure on standard error), and the app ends.
TEST_F(DelegateTest, ARecoveryLaunchRecoversTellsTheTerminalAndQuitsWithoutMakingAnythingElse) {
    using Kind = FilterShutdownOutcome::Kind;
    // Runs once with a turned-off outcome and once with a declined one; the expected failure flag
    // is !succeeded() of each.
    for (const auto& outcome : {FilterShutdownOutcome{Kind::turnedOff, {}, {}, {}},
                                FilterShutdownOutcome{Kind::declined, {}, {}, "declined"}}) {
        // Only terminations and told are reset each round. firewallsMade and events are not, so
        // both rounds together must leave them at zero and empty.
        terminations = 0;
        told.clear();
        auto delegate = makeDelegate({"--verbose", "--disable-network-filter"});
        delegate->finishLaunching();
        ASSERT_TRUE(recoveryCompletion);
        // A recovery launch makes no status item, so the recorded pointer stays null.
        EXPECT_EQ(statusItem, nullptr);
        EXPECT_EQ(terminations, 0) << "the app ends only once the recovery completed";
        EXPECT_TRUE(told.empty());
        recoveryCompletion(outcome);
        EXPECT_EQ(terminations, 1);
        EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{terminalSentence(outcome), !outcome.succeeded()}}));
        // Termination stops what the launch started, and makes nothing just to stop it.
        delegate->tearDown();
        // firewallsMade counts calls into the lazy firewall hook, so zero shows that neither
        // launch nor tearDown asked for the coordinator.
        EXPECT_EQ(firewallsMade, 0);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(delegate->presenter(), nullptr);
    }
}

TEST_F(DelegateTest, ANormalLaunchAndTermination) {
    auto delegate = makeDelegate({});
    delegate->finishLaunching();
    ASSERT_NE(statusItem, nullptr);
    EXPECT_TRUE(statusItem->isVisible());
    // Exactly one coordinator is made, however many times the delegate asks for it.
    EXPECT_EQ(firewallsMade, 1);
    ASSERT_NE(delegate->presenter()->panel(), nullptr);
    EXPECT_FALSE(delegate->presenter()->isPanelShown()) << "the panel is not shown at launch";
    EXPECT_EQ(delegate->presenter()->panel()->content(), delegate->content());
    EXPECT_EQ(events, (std::vector<std::string>{"live monitor started", "scripting started before automation"}));
    EXPECT_TRUE(coordinator->automation().isStarted());

    // The status icon follows traffic control.
    const int images = statusItem->imageChanges;
    coordinator->setFilterEnabled(true);
    EXPECT_GT(statusItem->imageChanges, images);

    delegate->tearDown();
    EXPECT_FALSE(coordinator->automation().isStarted());
    // Stopping comes before closing the live monitor, and both come after what the launch
    // recorded.
    EXPECT_EQ(events, (std::vector<std::string>{"live monitor started", "scripting started before automation",
                                                "live monitor stopped", "live monitor closed"}));
    EXPECT_EQ(firewallsMade, 1);
}

TEST_F(DelegateTest, WithoutATrayThePanelOpensAsAWindowAtLaunch) {
    noTray = true;
    auto delegate = makeDelegate({});
    delegate->finishLaunching();
    // Without a tray button the panel is shown at launch through the event loop, hence the
    // polling.
    EXPECT_TRUE(testing::processEventsUntil([&] { return delegate->presenter()->isPanelShown(); }));
    delegate->tearDown();
}

TEST_F(DelegateTest, ReopenShowsThePanelAlsoWhileAnotherWindowIsOpen) {
    auto delegate = makeDelegate({});
    delegate->finishLaunching();
    auto* presenter = delegate->presenter();

    // The first reopen shows the panel once queued events have run.
    delegate->handleReopen();
    ASSERT_TRUE(testing::processEventsUntil([&] { return presenter->isPanelShown(); }));
    // Visible panel: it stays.
    delegate->handleReopen();
    EXPECT_TRUE(presenter->isPanelShown());

    // A settings-like window announced before it shows: the panel hides; a later launch of the app shows
    // the panel again and leaves the window open.
    QMainWindow settingsWindow;
    settingsWindow.setWindowTitle(QStringLiteral("Settings"));
    // The panel hides on the announcement itself, before any event is processed and before the
    // window shows.
    Q_EMIT notifications.willPresentAuxiliaryWindow(&settingsWindow);
    EXPECT_FALSE(presenter->isPanelShown());
    settingsWindow.show();
    delegate->handleReopen();
    EXPECT_TRUE(testing::processEventsUntil([&] { return presenter->isPanelShown(); }));
    EXPECT_TRUE(settingsWindow.isVisible());

    // An announcement without a window still hides the panel.
    QObject notAWindow;
    // Any announced object hides the panel, whether or not it is a widget.
    Q_EMIT notifications.willPresentAuxiliaryWindow(&notAWindow);
    EXPECT_FALSE(presenter->isPanelShown());
    delegate->tearDown();
}

// A tray's user opens the panel, the settings or quits from the item's menu, in the interface language.
TEST_F(DelegateTest, TheStatusItemsMenuOpensThePanelAndTheSettingsAndQuits) {
    auto delegate = makeDelegate({});
    delegate->finishLaunching();
    ASSERT_NE(statusItem->menu, nullptr);
    // Actions are found by object name. A failing ASSERT inside the lambda returns only from the
    // lambda, so the test goes on after a missing action.
    const auto trigger = [&](const char* name) {
        auto* action = statusItem->menu->findChild<QAction*>(QString::fromLatin1(name));
        ASSERT_NE(action, nullptr) << name;
        action->trigger();
    };
    trigger("openPanel");
    EXPECT_TRUE(testing::processEventsUntil([&] { return delegate->presenter()->isPanelShown(); }));
    trigger("openSettings");
    EXPECT_EQ(events.back(), "settings opened");
    // The quit action goes through the terminate hook and is counted once.
    trigger("quit");
    EXPECT_EQ(terminations, 1);

    const auto titles = [&] {
        std::vector<std::string> shown;
        for (auto* action : statusItem->menu->actions()) {
            // Separators have no text and are skipped.
            if (!action->isSeparator()) {
                shown.push_back(action->text().toStdString());
            }
        }
        return shown;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"Open Halvern", "Settings…", "Quit Halvern"}));
    language.setLanguage(HalvernLanguage::russian);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Открыть Halvern", "Настройки…", "Завершить Halvern"}));
    // Sets English back, since the language state comes from L10n::State::shared() and would
    // otherwise carry into later tests.
    language.setLanguage(HalvernLanguage::english);
    delegate->tearDown();
}

// As the settings window does, the panel closes from the keyboard.
TEST_F(DelegateTest, EscapeAndControlWCloseThePanel) {
    auto delegate = makeDelegate({});
    delegate->finishLaunching();
    auto* presenter = delegate->presenter();
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_Escape, Qt::NoModifier}, std::pair{Qt::Key_W, Qt::ControlModifier}}) {
        // The readable shortcut labels each failure message.
        const auto keys = QKeySequence(key | modifiers).toString().toStdString();
        presenter->showPanel(MenuPanelPresenter::showAttempts);
        ASSERT_TRUE(testing::processEventsUntil([&] { return presenter->isPanelShown(); })) << keys;
        auto* panel = presenter->panel();
        panel->activateWindow();
        // The panel must be active so that the key click reaches it or its focused child.
        ASSERT_TRUE(QTest::qWaitForWindowActive(panel)) << keys;
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : panel, key, modifiers);
        EXPECT_FALSE(presenter->isPanelShown()) << keys;
    }
    delegate->tearDown();
}

TEST_F(DelegateTest, ATitledWindowBecomingActiveHidesThePanelAToolWindowDoesNot) {
    auto delegate = makeDelegate({});
    delegate->finishLaunching();
    auto* presenter = delegate->presenter();
    presenter->showPanel(MenuPanelPresenter::showAttempts);
    ASSERT_TRUE(testing::processEventsUntil([&] { return presenter->isPanelShown(); }));

    // Neither a frameless tool window nor the panel itself becoming active hides the panel.
    QWidget tool(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    delegate->windowDidBecomeActive(&tool);
    EXPECT_TRUE(presenter->isPanelShown());
    delegate->windowDidBecomeActive(presenter->panel());
    EXPECT_TRUE(presenter->isPanelShown());
    QMainWindow titled;
    // A regular titled window hides the panel at once.
    delegate->windowDidBecomeActive(&titled);
    EXPECT_FALSE(presenter->isPanelShown());
    delegate->tearDown();
}

TEST(SingleInstance, ALaterLaunchAsksTheFirstToReopen) {
    QTemporaryDir folder;
    SingleInstance first(folder.path(), QStringLiteral("instance"));
    // The same folder and name give both objects one socket path and one lock file.
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::primary);
    int reopens = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopens; });

    SingleInstance second(folder.path(), QStringLiteral("instance"));
    EXPECT_EQ(second.claim(), SingleInstance::Outcome::forwarded);
    // The first object reads the reopen line only when events are processed.
    EXPECT_TRUE(testing::processEventsUntil([&] { return reopens == 1; }));

    // Another root's instance is another instance.
    SingleInstance other(folder.path(), QStringLiteral("other"));
    EXPECT_EQ(other.claim(), SingleInstance::Outcome::primary);
}

// In a folder that others can write to, whoever listens may be anyone: a later launch hands nothing over and
// starts all the same.
TEST(SingleInstance, ALaterLaunchDoesNotHandOverToASocketOthersCouldHaveMade) {
    QTemporaryDir folder;
    // Opens the folder to group and others, so that forward() does not take the listener as this
    // app's.
    ASSERT_TRUE(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7777)));
    SingleInstance first(folder.path(), QStringLiteral("instance"));
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::primary);
    int reopens = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopens; });

    SingleInstance second(folder.path(), QStringLiteral("instance"));
    // forward() reports another program and the first object holds the lock, so claim() returns
    // failed in its first round instead of waiting out its ten seconds.
    EXPECT_EQ(second.claim(), SingleInstance::Outcome::failed);
    // One pass of the event loop would deliver any line that had been sent.
    QCoreApplication::processEvents();
    EXPECT_EQ(reopens, 0);
}

} // namespace
} // namespace halvern
