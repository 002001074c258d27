#include "app/shell/delegate/HalvernAppDelegate.h"

#include "app/automation/controller/AutomationController.h"
#include "app/coordination/coordinator/tests/CoordinatorFixture.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/status-item/FakeStatusItem.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/shell/delegate/LaunchOptions.h"
#include "app/shell/delegate/SingleInstance.h"
#include "app/shell/notifications/AppNotifications.h"
#include "app/shell/panel-window/HalvernMenuPanel.h"
#include "app/shell/presentation/MenuPanelPresenter.h"

#include <QApplication>
#include <QMainWindow>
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
        environment.makeFirewall = [this] {
            ++firewallsMade;
            return make();
        };
        environment.makeStatusItem = [this] {
            auto item = std::make_unique<app::FakeStatusItem>();
            item->geometry = QRect(600, 0, 28, 24);
            item->buttonPresent = !noTray;
            statusItem = item.get();
            return item;
        };
        environment.runRecovery = [this](std::function<void(std::optional<std::string>)> done) {
            recoveryCompletion = std::move(done);
        };
        environment.terminate = [this] { ++terminations; };
        environment.startLiveMonitor = [this](FirewallCoordinator&) { events.push_back("live monitor started"); };
        environment.stopLiveMonitor = [this] { events.push_back("live monitor stopped"); };
        environment.closeLiveMonitor = [this] { events.push_back("live monitor closed"); };
        environment.startScriptingService = [this](FirewallCoordinator&) {
            events.push_back(AutomationController::current() == nullptr ? "scripting started before automation"
                                                                       : "scripting started after automation");
        };
        return std::make_unique<HalvernAppDelegate>(std::move(environment));
    }

    app::Settings settings{standard};
    bool noTray = false;
    int firewallsMade = 0;
    int terminations = 0;
    app::FakeStatusItem* statusItem = nullptr;
    std::function<void(std::optional<std::string>)> recoveryCompletion;
    std::vector<std::string> events;
};

TEST(LaunchOptions, TheRecoverySwitchCountsAnywhere) {
    EXPECT_FALSE(isRecoveryLaunch({}));
    EXPECT_FALSE(isRecoveryLaunch({"--disable-network-filter=1", "--confirm-uninstalled-app"}));
    EXPECT_TRUE(isRecoveryLaunch({"--disable-network-filter"}));
    EXPECT_TRUE(isRecoveryLaunch({"-a", "--disable-network-filter", "b"}));
}

TEST_F(DelegateTest, ARecoveryLaunchRecoversAndQuitsWithoutMakingAnythingElse) {
    for (const auto& outcome : {std::optional<std::string>(), std::optional<std::string>("denied")}) {
        terminations = 0;
        auto delegate = makeDelegate({"--verbose", "--disable-network-filter"});
        delegate->finishLaunching();
        ASSERT_TRUE(recoveryCompletion);
        EXPECT_EQ(statusItem, nullptr);
        EXPECT_EQ(terminations, 0) << "the app ends only once the recovery completed";
        recoveryCompletion(outcome);
        EXPECT_EQ(terminations, 1);
        // Termination stops what the launch started, and makes nothing just to stop it.
        delegate->tearDown();
        EXPECT_FALSE(delegate->hasFirewall());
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
    EXPECT_EQ(firewallsMade, 1);
    ASSERT_NE(delegate->presenter()->panel(), nullptr);
    EXPECT_FALSE(delegate->presenter()->isPanelShown()) << "the panel is not shown at launch";
    EXPECT_EQ(delegate->presenter()->panel()->content(), delegate->content());
    EXPECT_EQ(events, (std::vector<std::string>{"live monitor started", "scripting started before automation"}));
    EXPECT_EQ(AutomationController::current(), &delegate->firewall().automation());

    // The status icon follows traffic control.
    const int images = statusItem->imageChanges;
    delegate->firewall().setFilterEnabled(true);
    EXPECT_GT(statusItem->imageChanges, images);

    delegate->tearDown();
    EXPECT_EQ(AutomationController::current(), nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"live monitor started", "scripting started before automation",
                                                "live monitor stopped", "live monitor closed"}));
    EXPECT_EQ(firewallsMade, 1);
}

TEST_F(DelegateTest, WithoutATrayThePanelOpensAsAWindowAtLaunch) {
    noTray = true;
    auto delegate = makeDelegate({});
    delegate->finishLaunching();
    EXPECT_TRUE(testing::processEventsUntil([&] { return delegate->presenter()->isPanelShown(); }));
    delegate->tearDown();
}

TEST_F(DelegateTest, ReopenShowsThePanelOrBringsAVisibleWindowForward) {
    auto delegate = makeDelegate({});
    delegate->finishLaunching();
    auto* presenter = delegate->presenter();

    delegate->handleReopen();
    ASSERT_TRUE(testing::processEventsUntil([&] { return presenter->isPanelShown(); }));
    // Visible panel and no other window: nothing changes.
    delegate->handleReopen();
    EXPECT_TRUE(presenter->isPanelShown());

    // A settings-like window announced before it shows: the panel hides, and reopen brings it forward.
    QMainWindow settingsWindow;
    settingsWindow.setWindowTitle(QStringLiteral("Settings"));
    Q_EMIT AppNotifications::shared().willPresentAuxiliaryWindow(&settingsWindow);
    EXPECT_FALSE(presenter->isPanelShown());
    settingsWindow.show();
    delegate->handleReopen();
    EXPECT_FALSE(presenter->isPanelShown());

    // Minimised, it no longer counts: reopen shows the panel.
    settingsWindow.showMinimized();
    delegate->handleReopen();
    EXPECT_TRUE(testing::processEventsUntil([&] { return presenter->isPanelShown(); }));

    // An announcement without a window still hides the panel.
    QObject notAWindow;
    Q_EMIT AppNotifications::shared().willPresentAuxiliaryWindow(&notAWindow);
    EXPECT_FALSE(presenter->isPanelShown());
    delegate->tearDown();
}

TEST_F(DelegateTest, ATitledWindowBecomingActiveHidesThePanelAToolWindowDoesNot) {
    auto delegate = makeDelegate({});
    delegate->finishLaunching();
    auto* presenter = delegate->presenter();
    presenter->showPanel(MenuPanelPresenter::showAttempts);
    ASSERT_TRUE(testing::processEventsUntil([&] { return presenter->isPanelShown(); }));

    QWidget tool(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    delegate->windowDidBecomeActive(&tool);
    EXPECT_TRUE(presenter->isPanelShown());
    delegate->windowDidBecomeActive(presenter->panel());
    EXPECT_TRUE(presenter->isPanelShown());
    QMainWindow titled;
    delegate->windowDidBecomeActive(&titled);
    EXPECT_FALSE(presenter->isPanelShown());
    delegate->tearDown();
}

TEST(SingleInstance, ALaterLaunchAsksTheFirstToReopen) {
    QTemporaryDir folder;
    SingleInstance first(folder.path(), QStringLiteral("instance"));
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::primary);
    int reopens = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopens; });

    SingleInstance second(folder.path(), QStringLiteral("instance"));
    EXPECT_EQ(second.claim(), SingleInstance::Outcome::forwarded);
    EXPECT_TRUE(testing::processEventsUntil([&] { return reopens == 1; }));

    // Another root's instance is another instance.
    SingleInstance other(folder.path(), QStringLiteral("other"));
    EXPECT_EQ(other.claim(), SingleInstance::Outcome::primary);
}

} // namespace
} // namespace halvern
