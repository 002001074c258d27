// Halvern, the menu-bar application: one instance per user; a later launch reopens the running one,
// and a launch with --disable-network-filter turns the network filter off and quits.
#include "app/automation/controller/AutomationController.h"
#include "app/automation/scripting/AutomationScriptingService.h"
#include "app/automation/scripting/ScriptingConsentDialog.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/coordination/filter-service/NetworkFilterService.h"
#include "app/coordination/helper-installation/TrafficBridgeInstallation.h"
#include "app/inspector/page/ApplicationTrafficInspector.h"
#include "app/live-monitor/window/LiveMonitorWindowController.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/platform/icons/ApplicationIcons.h"
#include "app/platform/main-thread/MainThread.h"
#include "app/platform/panels/PanelWindow.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/status-item/SystemTrayStatusItem.h"
#include "app/platform/workspace/ProcWorkspace.h"
#include "app/settings/automation-status/AutomationStatusView.h"
#include "app/settings/window/HalvernSettingsWindowController.h"
#include "app/shell/approval/ApprovalPage.h"
#include "app/shell/delegate/HalvernAppDelegate.h"
#include "app/shell/delegate/LaunchOptions.h"
#include "app/shell/delegate/SingleInstance.h"
#include "app/shell/hardening/ProcessHardening.h"
#include "app/shell/panel-content/ApplicationDisplayOptions.h"
#include "platform/defaults/Defaults.h"
#include "platform/launch/DaemonService.h"
#include "platform/log/Logger.h"
#include "platform/netfilter/FilterManager.h"

#include <QApplication>
#include <QDBusConnection>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace halvern;

const Logger& appLog() {
    static const Logger logger("", "");
    return logger;
}

void runRecovery(std::function<void(std::optional<std::string>)> done) {
    auto manager = netfilter::FilterManager::shared();
    manager->loadFromPreferences([manager, done = std::move(done)](std::optional<netfilter::PreferencesError> error) mutable {
        // The load may complete on any thread; the recovery continues on the GUI thread.
        app::MainThread::post([manager, error = std::move(error), done = std::move(done)]() mutable {
            NetworkFilterService::disableForRecovery(std::move(error), manager, std::move(done));
        });
    });
}

// The services of this machine that the coordinator reads; they live as long as the application.
struct MachineServices {
    app::ProcWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::InstalledApplicationIcons icons;
};

// The scripting service on the session bus with its consent question.
struct Scripting {
    ScriptingConsentDialog asker;
    ScriptingAuthorization authorization;
    AutomationScriptingService service;

    explicit Scripting(const std::shared_ptr<defaults::Defaults>& standard)
        : authorization(ScriptingConsentStore(standard), asker),
          service(QDBusConnection::sessionBus(), authorization, standard) {}
};

} // namespace

int main(int argc, char** argv) {
    app::hardenProcess(argc, argv);
    app::chooseWindowPlatform();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvern"));
    // The app lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    std::vector<std::string> arguments;
    for (int index = 1; index < argc; ++index) {
        arguments.emplace_back(argv[index]);
    }

    // A recovery launch runs on its own, also beside a running instance; any other launch is the one
    // instance or hands over to it.
    std::unique_ptr<SingleInstance> instance;
    if (!isRecoveryLaunch(arguments)) {
        instance = SingleInstance::forCurrentUser();
        switch (instance->claim()) {
        case SingleInstance::Outcome::forwarded:
            return 0;
        case SingleInstance::Outcome::failed:
            appLog().error("Halvern could not make sure it runs once: {}", instance->socketPath().toStdString());
            break;
        case SingleInstance::Outcome::primary:
            break;
        }
    }

    auto standard = defaults::Defaults::standard();
    std::unique_ptr<MachineServices> machine;
    std::unique_ptr<Scripting> scripting;
    setTrafficBridgeApprovalPageOpener(showApprovalPage);

    HalvernAppDelegate::Environment environment;
    environment.arguments = arguments;
    environment.settings = &app::Settings::standard();
    environment.makeFirewall = [&] {
        machine = std::make_unique<MachineServices>();
        FirewallCoordinator::Environment coordinator;
        coordinator.catalog = &machine->catalog;
        coordinator.workspace = &machine->workspace;
        coordinator.icons = &machine->icons;
        coordinator.launchArguments = arguments;
        return std::make_unique<FirewallCoordinator>(standard, std::move(coordinator));
    };
    environment.makeStatusItem = [] { return std::make_unique<app::SystemTrayStatusItem>(); };
    environment.runRecovery = runRecovery;
    environment.terminate = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    auto& liveMonitor = LiveMonitorWindowController::shared();
    environment.startLiveMonitor = [&](FirewallCoordinator& firewall) { liveMonitor.startMonitor(firewall); };
    environment.stopLiveMonitor = [&] { liveMonitor.stopMonitor(); };
    environment.closeLiveMonitor = [&] { liveMonitor.close(); };
    environment.toggleLiveMonitor = [&](FirewallCoordinator& firewall, QWidget* host) {
        if (host == nullptr) {
            return;
        }
        if (liveMonitor.isVisible()) {
            liveMonitor.close();
        } else {
            liveMonitor.show(firewall, host);
        }
    };
    environment.liveMonitorContains = [&](QPoint point) { return liveMonitor.containsScreenPoint(point); };
    environment.repositionLiveMonitor = [&](QWidget* window) { liveMonitor.reposition(window); };
    environment.openSettings = [](FirewallCoordinator& firewall) {
        HalvernSettingsWindowController::shared().showSettings(firewall);
    };
    environment.startScriptingService = [&](FirewallCoordinator&) {
        if (!QDBusConnection::sessionBus().isConnected()) {
            appLog().error("Halvern automation commands are unavailable: no session bus");
            return;
        }
        scripting = std::make_unique<Scripting>(standard);
        if (!scripting->service.start()) {
            appLog().error("Halvern automation commands are unavailable: the bus name is taken");
        }
    };
    environment.makeInspector = [](FirewallCoordinator& firewall, const MonitoredApplication& application,
                                   std::function<void()> onBack) -> QWidget* {
        const bool privateMode = ApplicationDisplayOptions::read(app::Settings::standard()).isPrivateMode;
        return new ApplicationTrafficInspector(HalvernLanguageSettings::shared(), firewall, application, privateMode,
                                               std::move(onBack));
    };
    environment.updateInspector = [](QWidget* inspector, const MonitoredApplication& application, bool privateMode) {
        if (auto* page = qobject_cast<ApplicationTrafficInspector*>(inspector)) {
            page->setApplication(application);
            page->setPrivateMode(privateMode);
        }
    };
    environment.makeAutomationStatus = [](FirewallCoordinator& firewall) -> QWidget* {
        return new AutomationStatusView(firewall.automation());
    };
    environment.helperRequiresApproval = [] {
        return trafficBridgeServiceStatus() == launch::ServiceStatus::requiresApproval;
    };
    environment.openApprovalPage = [] { showApprovalPage(trafficBridgeApprovalCommand()); };
    environment.sourceRows = [](const std::string& identifier) { return trafficSourceRows(identifier); };

    HalvernAppDelegate delegate(std::move(environment));
    if (instance) {
        QObject::connect(instance.get(), &SingleInstance::reopenRequested, &delegate, &HalvernAppDelegate::handleReopen);
    }
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate, &HalvernAppDelegate::tearDown);
    delegate.finishLaunching();
    // Without a tray the panel opens as an ordinary window at once.
    const int status = QApplication::exec();
    delegate.tearDown();
    return status;
}
