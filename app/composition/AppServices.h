#pragma once

#include "app/live-monitor/window/LiveMonitorWindowController.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/platform/reduce-motion/ReduceMotion.h"
#include "app/platform/settings/Settings.h"
#include "app/settings/window/HalvernSettingsWindowController.h"
#include "app/shell/delegate/HalvernAppDelegate.h"
#include "app/shell/notifications/AppNotifications.h"

#include <QDBusConnection>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

namespace app {
class StatusItem;
}
namespace defaults {
class Defaults;
}

class ApplicationCatalog;
class AutomationScripting;
class FilterEnforcementMonitor;
class FirewallCoordinator;
class TrafficBridgeClient;
struct TrafficBridgeApproval;

// The app put together: every service it has, each made once here, in the order they need one another,
// and handed to those that use it by reference. The user's decisions and settings (one store, read into
// memory, written behind on a queue), the interface language, reduced motion, the app's announcements,
// the live monitor, the settings window, the delegate; and at the first need of the firewall (never in a
// recovery launch) the machine's side: workspace, application catalogue, icons, the helper's client, the
// network path and Wi-Fi sources, the coordinator with its automation, and scripting on the session bus.
// GUI thread; lives in main() inside the application object's life.
class AppServices {
public:
    struct Options {
        std::vector<std::string> arguments;
        // The status item; the desktop tray's when empty.
        std::function<std::unique_ptr<app::StatusItem>()> makeStatusItem;
        // Ends the application; quits its event loop when empty.
        std::function<void()> terminate;
        // The desktop session's bus (desktop settings, automation commands) and the system's (Wi-Fi);
        // the process's own connections to them when empty.
        std::optional<QDBusConnection> sessionBus;
        std::optional<QDBusConnection> systemBus;
    };

    explicit AppServices(Options options);
    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    // Made at the first call.
    FirewallCoordinator& firewall();
    bool hasFirewall() const { return machine != nullptr; }
    // The machine's side, made with the firewall.
    ApplicationCatalog& catalog();
    TrafficBridgeClient& bridgeClient();
    FilterEnforcementMonitor& enforcementMonitor();
    // The scripting service, once the launch started it on a session bus.
    AutomationScripting* scripting() const { return scriptingService.get(); }
    // Whether a recovery launch (--disable-network-filter) could not do all it had to: its exit status says so.
    bool recoveryFailed() const { return recoveryFailure; }

private:
    struct Machine;
    // First: everything below is made with it.
    const Options options;
    const QDBusConnection sessionBus;
    const QDBusConnection systemBus;

public:
    const std::shared_ptr<defaults::Defaults> standardDefaults;
    // The application group's suite, which the extension writes its filter's state to.
    const std::shared_ptr<defaults::Defaults> groupSuite;
    app::Settings settings;
    HalvernLanguageSettings language;
    app::ReduceMotion reduceMotion;
    AppNotifications notifications;

private:
    // Made at the first need; they outlive the windows below, which show them.
    std::unique_ptr<Machine> machine;
    std::unique_ptr<AutomationScripting> scriptingService;
    bool recoveryFailure = false;

public:
    LiveMonitorWindowController liveMonitor;
    HalvernSettingsWindowController settingsWindow;
    HalvernAppDelegate delegate;

private:
    HalvernAppDelegate::Environment delegateEnvironment();
    void startScripting(FirewallCoordinator& firewall);
    // The approval page, whose button asks for the administrator's approval again on an installed system.
    void openApprovalPage(const TrafficBridgeApproval& approval);
};

} // namespace halvern
