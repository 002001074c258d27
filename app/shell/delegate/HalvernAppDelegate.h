#pragma once

#include "app/coordination/filter-service/FilterShutdown.h"
#include "app/shell/panel-content/ContentView.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMenu>

namespace halvern {

namespace app {
class ReduceMotion;
class Settings;
class StatusItem;
} // namespace app

class AppNotifications;
class FirewallCoordinator;
class HalvernLanguageSettings;
class MenuPanelPresenter;

// The application's delegate: the launch sequence (or, with --disable-network-filter, the recovery
// alone), the status item with its menu and the menu panel with its content, the answers to reopening
// and to the app's other windows, and termination. The firewall coordinator and the services are the
// app's; the delegate reaches the coordinator through `firewall`, which makes it at the first call, so a
// recovery launch never makes one. GUI thread.
class HalvernAppDelegate : public QObject {
    Q_OBJECT
public:
    // What the delegate works with; the application fills it with its real services, tests with
    // stand-ins. The four service pointers are required; unset hooks do nothing.
    struct Environment {
        std::vector<std::string> arguments;
        app::Settings* settings = nullptr;
        HalvernLanguageSettings* language = nullptr;
        app::ReduceMotion* reduceMotion = nullptr;
        AppNotifications* notifications = nullptr;
        std::function<FirewallCoordinator&()> firewall;
        std::function<std::unique_ptr<app::StatusItem>()> makeStatusItem;
        // The emergency exit: turns the network filter off (on an installation, once an administrator approves
        // it); completes once, on the GUI thread, with what came of it.
        std::function<void(FilterShutdownCompletion)> runRecovery;
        // Says a sentence to the terminal that ran the app (a failure's on standard error).
        std::function<void(const std::string& sentence, bool failure)> tellTerminal;
        // Asks the application to end (termination then runs tearDown).
        std::function<void()> terminate;

        // The live monitor beside the panel.
        std::function<void(FirewallCoordinator&)> startLiveMonitor;
        std::function<void()> stopLiveMonitor;
        std::function<void()> closeLiveMonitor;
        std::function<void(FirewallCoordinator&, QWidget* host)> toggleLiveMonitor;
        std::function<bool(QPoint)> liveMonitorContains;
        std::function<void(QWidget*)> repositionLiveMonitor;
        // The settings window.
        std::function<void(FirewallCoordinator&)> openSettings;
        // The scripting service on the session bus; started before automation.
        std::function<void(FirewallCoordinator&)> startScriptingService;
        // The rest of the panel's content: details page, automation status row, approval page.
        std::function<QWidget*(FirewallCoordinator&, const MonitoredApplication&, std::function<void()> onBack)>
            makeInspector;
        std::function<void(QWidget* inspector, const MonitoredApplication&, bool isPrivateMode)> updateInspector;
        std::function<QWidget*(FirewallCoordinator&)> makeAutomationStatus;
        std::function<bool()> helperRequiresApproval;
        std::function<launch::InstallationParts()> partsAwaitingApproval;
        std::function<void()> openApprovalPage;
        std::function<std::string(const std::string&)> sourceRows;
    };

    explicit HalvernAppDelegate(Environment environment, QObject* parent = nullptr);
    ~HalvernAppDelegate() override;

    void finishLaunching();
    void tearDown();
    // The user opened the running app again: shows the panel. A user who starts the app again wants its
    // panel, the app's main view, also while the settings window is open (it stays where it is).
    void handleReopen();

    // A window of the app (settings and the like) is about to show: the panel hides. Windows that
    // are not of that kind change nothing.
    void willPresentAuxiliaryWindow(QObject* window);
    void windowDidBecomeActive(QWidget* window);
    void resetTrafficPanelSize();

    bool isRecovering() const { return recovering; }
    MenuPanelPresenter* presenter() const { return panelPresenter.get(); }
    app::StatusItem* statusItem() const { return status.get(); }
    ContentView* content() const { return contentView; }

private:
    void finishRecovery(const FilterShutdownOutcome& outcome);
    void makeStatusMenu();
    void observeFilterState();
    void observeWindows();
    FirewallCoordinator& firewall() const { return environment.firewall(); }

    Environment environment;
    // GUI thread, all of it.
    std::unique_ptr<app::StatusItem> status;
    std::unique_ptr<MenuPanelPresenter> panelPresenter;
    QPointer<ContentView> contentView;
    QPointer<QMenu> menu;
    bool recovering = false;
    bool liveMonitorStarted = false;
    bool launched = false;
    bool tornDown = false;
};

} // namespace halvern
