/*
 * Builds and wires the app's services. The constructor builds the buses, settings, language,
 * reduced motion, live monitor, settings window and delegate in member order. It then hands the
 * delegate an Environment of callbacks that reach back into these services. The machine's side
 * (workspace, catalogue, icons, helper client, path and Wi-Fi sources, coordinator, enforcement
 * monitor) lives in Machine, which is built only at the first call of firewall(). catalog(),
 * bridgeClient() and enforcementMonitor() call firewall() first, so all of them share that one
 * Machine. Teardown is hooked to aboutToQuit and is called again in the destructor, before the
 * settings are flushed.
 */
#include "app/composition/AppServices.h"

#include "app/automation/controller/AutomationController.h"
#include "app/automation/network/NetworkPathSourceMonitor.h"
#include "app/automation/scripting/AutomationScripting.h"
#include "app/automation/wifi/SavedWiFiReader.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/coordination/enforcement/FilterEnforcementMonitor.h"
#include "app/coordination/filter-service/FilterShutdown.h"
#include "app/coordination/filter-service/HelperSavedFilterManager.h"
#include "app/coordination/filter-service/NetworkFilterService.h"
#include "app/coordination/helper-installation/TrafficBridgeInstallation.h"
#include "app/inspector/page/ApplicationTrafficInspector.h"
#include "app/platform/icons/ApplicationIcons.h"
#include "app/platform/main-thread/MainThread.h"
#include "app/platform/network-path/SystemNetworkPathSource.h"
#include "app/platform/status-item/SystemTrayStatusItem.h"
#include "app/platform/wifi/NetworkManagerWiFiClient.h"
#include "app/platform/workspace/ProcWorkspace.h"
#include "app/settings/automation-status/AutomationStatusView.h"
#include "app/shell/approval/ApprovalPage.h"
#include "app/shell/panel-content/ApplicationDisplayOptions.h"
#include "platform/defaults/Defaults.h"
#include "platform/log/Logger.h"
#include "platform/netfilter/FilterManager.h"
#include "platform/launch/InstallationUnits.h"
#include "platform/paths/Paths.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>

namespace halvern {

namespace {

// One logger for this file, built at its first use and shared by every message below.
const Logger& appLog() {
    static const Logger logger("", "");
    return logger;
}

} // namespace

// The machine's side of the app, made with the firewall coordinator, in the order they need one another.
struct AppServices::Machine {
    // Fields are built in their declaration order, not this list's: workspace, catalog and icons
    // come before client. That way the client's callback and coordinatorEnvironment find them
    // already built, and reordering the fields would hand out references to unbuilt objects.
    explicit Machine(AppServices& services)
        : client(services.settings,
                 [this](const ObservedOwnerRegistry& registry) {
                     // Every usage reply's registry: the catalogue publishes it, and the coordinator's owner
                     // lookups fold an application's helper processes into its row.
                     catalog.publishObservedOwners(registry);
                 }),
          wiFi(std::make_shared<app::NetworkManagerWiFiClient>(services.systemBus)),
          coordinator(services.settings, coordinatorEnvironment(services)),
          enforcement(FilterEnforcementMonitor::systemSources(services.groupSuite)) {
        // What really filters reaches the panel, the status item and the settings within a look or two.
        QObject::connect(&enforcement, &FilterEnforcementMonitor::enforcementChanged, &coordinator,
                         &FirewallCoordinator::setFilterEnforcement);
        // The log says when the helper starts or stops refusing the app, and why.
        QObject::connect(&enforcement, &FilterEnforcementMonitor::enforcementChanged, &coordinator,
                         [this](const FilterEnforcement& seen) {
                             // Only changes are logged: a repeated report of the same refusal, or
                             // of none, writes nothing.
                             if (seen.refusal == loggedRefusal) {
                                 return;
                             }
                             loggedRefusal = seen.refusal;
                             if (seen.refusal) {
                                 appLog().error("The traffic service refuses Halvern: {}",
                                                seen.refusal->logText());
                             } else {
                                 appLog().log("The traffic service no longer refuses Halvern");
                             }
                         });
        // Started only after both connections exist, so every report it sends reaches the
        // coordinator and the log.
        enforcement.start();
    }

    // Runs while coordinator is being initialised, so it may touch only the fields declared above
    // coordinator. The lambdas keep this and services, and AppServices owns the Machine and
    // outlives it.
    FirewallCoordinator::Environment coordinatorEnvironment(AppServices& services) {
        FirewallCoordinator::Environment environment;
        environment.catalog = &catalog;
        environment.workspace = &workspace;
        environment.icons = &icons;
        environment.launchArguments = services.options.arguments;
        // The operations come from the client; two of them are then replaced by the free functions
        // for registering the helper and for reading its approval state.
        environment.bridge = TrafficBridgeOperations::of(client);
        environment.bridge.registerTrafficBridgeHelper = [](bool openSettingsOnFailure) {
            registerTrafficBridgeHelper(openSettingsOnFailure);
        };
        environment.bridge.helperRequiresApproval = [] {
            return trafficBridgeServiceStatus() == launch::ServiceStatus::requiresApproval;
        };
        // Builds the automation for a given coordinator, giving it the network path, the saved
        // Wi-Fi and two helper requests forwarded to the client.
        environment.makeAutomation = [this, &services](FirewallCoordinator& firewall) {
            AutomationPlatform platform;
            // Each call gives a new monitor over the one shared path source.
            platform.pathMonitors = [this]() -> std::unique_ptr<NetworkPathMonitor> {
                return std::make_unique<NetworkPathSourceMonitor>(pathSource);
            };
            // Shares the NetworkManager client with the Machine through the shared pointer rather
            // than taking a copy.
            platform.wiFiReader = std::make_shared<SavedWiFiReader>(wiFi);
            platform.helper.updateCurrentNetworkID = [this](const std::optional<Uuid>& network, double now) {
                return client.updateCurrentNetworkID(network, now);
            };
            platform.helper.requestQuotaUsage =
                [this](double start, const std::optional<Uuid>& network,
                       std::function<void(std::optional<std::int64_t>)> completion) {
                    client.requestQuotaUsage(start, network, std::move(completion));
                };
            return std::make_unique<AutomationController>(firewall, services.settings, std::move(platform));
        };
        return environment;
    }

    app::ProcWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::InstalledApplicationIcons icons;
    TrafficBridgeClient client;
    app::SystemNetworkPathSource pathSource;
    std::shared_ptr<app::NetworkManagerWiFiClient> wiFi;
    FirewallCoordinator coordinator;
    FilterEnforcementMonitor enforcement;
    // Starts empty, so a first report without a refusal logs nothing.
    std::optional<HelperRefusal> loggedRefusal; // GUI thread
};

// Reads this->options rather than the parameter, because the parameter was already moved into the
// member. delegateEnvironment runs last, after every member it captures has been built.
AppServices::AppServices(Options options)
    : options(std::move(options)),
      sessionBus(this->options.sessionBus ? *this->options.sessionBus : QDBusConnection::sessionBus()),
      systemBus(this->options.systemBus ? *this->options.systemBus : QDBusConnection::systemBus()),
      standardDefaults(defaults::Defaults::standard()),
      groupSuite(defaults::Defaults::suite(paths::applicationGroupIdentifier)), settings(standardDefaults),
      language(L10n::State::shared(), settings), reduceMotion(sessionBus),
      liveMonitor(LiveMonitorWindowController::standardEnvironment(
          settings, language, reduceMotion,
          [this](double since, double until,
                 std::function<void(std::optional<TrafficBridgeUsageReply>)> completion) {
              // Goes through bridgeClient(), so the first live usage request builds the Machine if
              // it is not there yet.
              bridgeClient().requestLiveUsage(since, until, std::move(completion));
          })),
      settingsWindow(settings, language, notifications), delegate(delegateEnvironment()) {
    // However the event loop ends (Quit, a termination signal), the termination sequence runs.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &delegate, &HalvernAppDelegate::tearDown);
    // Registers this object as the opener of the approval page, which the registration code can
    // then reach by calling the lambda.
    setTrafficBridgeApprovalPageOpener([this](const TrafficBridgeApproval& approval) { openApprovalPage(approval); });
}

// Teardown also runs here, so it happens even if aboutToQuit never fired. Members are then
// destroyed in reverse declaration order: the delegate and windows go before the Machine they
// show, and the settings go after the Machine.
AppServices::~AppServices() {
    delegate.tearDown();
    // What is still queued is stored before the settings go.
    if (!settings.flush()) {
        appLog().error("Halvern ended before every change of its settings was stored");
    }
}

// Lazy, with no locking: it relies on being called only on the GUI thread.
FirewallCoordinator& AppServices::firewall() {
    if (!machine) {
        machine = std::make_unique<Machine>(*this);
    }
    return machine->coordinator;
}

// Called only to build the Machine if needed; its return value is not used.
ApplicationCatalog& AppServices::catalog() {
    firewall();
    return machine->catalog;
}

TrafficBridgeClient& AppServices::bridgeClient() {
    firewall();
    return machine->client;
}

FilterEnforcementMonitor& AppServices::enforcementMonitor() {
    firewall();
    return machine->enforcement;
}

// Without a connected session bus no service is made and scripting() stays null. If start() fails,
// the service object is still kept.
void AppServices::startScripting(FirewallCoordinator& firewall) {
    if (!sessionBus.isConnected()) {
        appLog().error("Halvern automation commands are unavailable: no session bus");
        return;
    }
    scriptingService =
        std::make_unique<AutomationScripting>(standardDefaults, firewall.automation(), sessionBus);
    if (!scriptingService->start()) {
        appLog().error("Halvern automation commands are unavailable: the bus name is taken");
    }
}

void AppServices::openApprovalPage(const TrafficBridgeApproval& approval) {
    showApprovalPage(notifications, approval, approveTrafficBridgeSetup);
}

// Called while delegate is being initialised. The callbacks keep this and run only later, once the
// constructor has finished.
HalvernAppDelegate::Environment AppServices::delegateEnvironment() {
    HalvernAppDelegate::Environment environment;
    environment.arguments = options.arguments;
    environment.settings = &settings;
    environment.language = &language;
    environment.reduceMotion = &reduceMotion;
    environment.notifications = &notifications;
    environment.firewall = [this]() -> FirewallCoordinator& { return firewall(); };
    // The caller's factory if one was given, otherwise the desktop tray's item.
    environment.makeStatusItem = options.makeStatusItem ? options.makeStatusItem : [] {
        return std::unique_ptr<app::StatusItem>(std::make_unique<app::SystemTrayStatusItem>());
    };
    // The outcome is recorded first, so recoveryFailed() already reports it by the time finished
    // runs.
    environment.runRecovery = [this](FilterShutdownCompletion finished) {
        auto done = [this, finished = std::move(finished)](FilterShutdownOutcome outcome) {
            recoveryFailure = !outcome.succeeded();
            finished(std::move(outcome));
        };
#if HALVERN_INSTALLED
        // The configuration is root's: only the root program turns it off, once an administrator approves it (at
        // the desktop's polkit dialog, or at the terminal that ran this).
        shutDownFilterWithApproval({"/usr/bin/pkexec", launch::filterShutdownProgram()}, launch::TerminalPrompt::allowed,
                                   std::move(done));
#else
        // Turns off this user's own filter directly, using the filter manager and both defaults
        // stores.
        shutDownOwnFilter(appFilterManager(), standardDefaults, groupSuite, std::move(done));
#endif
    };
    // Failures go to stderr and everything else to stdout. Each line is flushed, so it appears
    // even if the process ends right after.
    environment.tellTerminal = [](const std::string& sentence, bool failure) {
        std::fprintf(failure ? stderr : stdout, "%s\n", sentence.c_str());
        std::fflush(failure ? stderr : stdout);
    };
    environment.terminate = options.terminate ? options.terminate : [] {
        // Ends the event loop outright: quit() would first ask every window to close, and the panel, which
        // only hides, would refuse and keep the app running.
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    };
    environment.startLiveMonitor = [this](FirewallCoordinator& firewall) {
        liveMonitor.startMonitor(firewall);
    };
    environment.stopLiveMonitor = [this] { liveMonitor.stopMonitor(); };
    environment.closeLiveMonitor = [this] { liveMonitor.close(); };
    // A null host does nothing. Otherwise the monitor closes if it is shown, or is shown beside
    // the host if it is hidden.
    environment.toggleLiveMonitor = [this](FirewallCoordinator& firewall, QWidget* host) {
        if (host == nullptr) {
            return;
        }
        if (liveMonitor.isVisible()) {
            liveMonitor.close();
        } else {
            liveMonitor.show(firewall, host);
        }
    };
    environment.liveMonitorContains = [this](QPoint point) { return liveMonitor.containsScreenPoint(point); };
    environment.repositionLiveMonitor = [this](QWidget* window) { liveMonitor.reposition(window); };
    environment.openSettings = [this](FirewallCoordinator& firewall) {
        settingsWindow.showSettings(firewall);
    };
    environment.startScriptingService = [this](FirewallCoordinator& firewall) { startScripting(firewall); };
    environment.makeInspector = [this](FirewallCoordinator& firewall, const MonitoredApplication& application,
                                       std::function<void()> onBack) -> QWidget* {
        // Private mode is read once, when the inspector is made; later changes arrive through
        // updateInspector.
        const bool privateMode = ApplicationDisplayOptions::read(settings).isPrivateMode;
        // Created without a parent, so whoever receives the widget must own it.
        return new ApplicationTrafficInspector(language, firewall, bridgeClient(), application, privateMode,
                                               std::move(onBack));
    };
    environment.updateInspector = [](QWidget* inspector, const MonitoredApplication& application,
                                     bool privateMode) {
        // Any widget that is not an inspector, including null, is left alone.
        if (auto* page = qobject_cast<ApplicationTrafficInspector*>(inspector)) {
            page->setApplication(application);
            page->setPrivateMode(privateMode);
        }
    };
    environment.makeAutomationStatus = [this](FirewallCoordinator& firewall) -> QWidget* {
        // Keeps the coordinator by reference; it lives in the Machine, which outlives the windows
        // that show this view.
        return new AutomationStatusView(firewall, [this, &firewall] {
            settingsWindow.showSettings(firewall, HalvernSettingsSection::automation);
        });
    };
    environment.helperRequiresApproval = [] {
        return trafficBridgeServiceStatus() == launch::ServiceStatus::requiresApproval;
    };
    environment.partsAwaitingApproval = [] { return launch::partsOf(trafficBridgeApproval().missing); };
    environment.openApprovalPage = [this] { openApprovalPage(trafficBridgeApproval()); };
    // Joins the coordinator's rows with the client's latest traffic sources. Both are reached
    // through the accessors, so the Machine is built if it is missing.
    environment.sourceRows = [this](const std::string& identifier) {
        return firewall().trafficSourceRows(identifier, bridgeClient().latestTrafficSources());
    };
    return environment;
}

} // namespace halvern
