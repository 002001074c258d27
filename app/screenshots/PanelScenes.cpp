/*
 * Builds panel widgets for screenshot scenes from sample data: fixed traffic totals, a sample
 * Linux desktop, and helper operations that always succeed. storeScene first writes the settings a
 * scene needs. makePanelScene then creates the panel and a SceneModel owned by it, holding a fake
 * workspace, a catalogue, icons and a firewall coordinator. It sets any filter enforcement the
 * scene shows, then runs the event loop until the coordinator settles or ten seconds pass. The
 * add-application scenes build a sheet from a fixed candidate list or from the catalogue of the
 * sample desktop.
 */
#include "app/screenshots/PanelScenes.h"

#include "app/automation/configuration/AutomationConfiguration.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/platform/icons/ApplicationIcons.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/desktop-entries/tests/DesktopFixture.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "app/screenshots/SampleFilter.h"
#include "app/screenshots/ScreenshotServices.h"
#include "app/settings/automation-status/AutomationStatusView.h"
#include "app/shell/panel-content/AddApplicationSheet.h"
#include "app/shell/panel-content/ContentView.h"
#include "app/shell/panel-window/HalvernMenuPanel.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "shared/ownership/ObservedOwnerRegistry.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>

namespace halvern {
namespace {

// Two counts per bundle identifier; one identifier carries markup in its text.
TrafficTotalsByIdentifier bundleUsage() {
    return {
        {"com.tdesktop.Telegram", {356'200'000, 41'800'000}},
        {"com.openai.codex", {120'400'000, 22'100'000}},
        {"com.apple.AppStore", {84'000'000, 1'200'000}},
        {"com.halvern.service.cloud-sync", {41'700'000, 12'000'000}},
        {"com.apple.Music", {18'300'000, 400'000}},
        {"notion.id", {3'100'000, 900'000}},
        {"com.example.Untrusted<b>Name</b>", {880'000, 20'000}},
    };
}

// The sample Linux desktop, written once into the screenshots' own root.
const testing::DesktopFixture& linuxDesktop() {
    // A function-local static: the fixture is written under the screenshot root on the first call
    // only, then reused.
    static const testing::DesktopFixture desktop(paths::root());
    return desktop;
}

// The service the sample's backup program was seen running in.
constexpr const char* backupService = "backup-sync.service";

// What the extension would report on the sample desktop: programs by their paths, and the registry
// of the services some of them ran in.
TrafficTotalsByIdentifier linuxUsage() {
    const auto& desktop = linuxDesktop();
    // Each program path is turned into the identifier the sample desktop gives it, the same form
    // storeScene uses in its rule keys.
    return {
        {desktop.identifierOf("/usr/lib/chromium/chromium"), {412'600'000, 28'300'000}},
        {desktop.identifierOf("/usr/lib/chromium/chrome_crashpad_handler"), {1'200'000, 3'400'000}},
        {desktop.identifierOf("/usr/lib/firefox-esr/firefox-esr"), {96'100'000, 7'700'000}},
        {desktop.identifierOf(
             "/var/lib/flatpak/app/org.telegram.desktop/x86_64/stable/3f2a/files/bin/telegram-desktop"),
         {58'800'000, 9'100'000}},
        {desktop.identifierOf("/snap/spotify/81/usr/share/spotify/spotify"), {44'000'000, 600'000}},
        {desktop.identifierOf("/home/.local/bin/obsidian"), {6'300'000, 800'000}},
        {desktop.identifierOf("/usr/lib/apt/methods/https"), {31'500'000, 400'000}},
        {desktop.identifierOf("/usr/sbin/NetworkManager"), {2'100'000, 700'000}},
        {desktop.identifierOf("/usr/sbin/cupsd"), {800'000, 300'000}},
        {desktop.identifierOf("/usr/bin/wget"), {12'400'000, 200'000}},
        {desktop.identifierOf("/usr/bin/curl"), {3'900'000, 100'000}},
        {desktop.identifierOf("/usr/bin/python3"), {1'700'000, 200'000}},
        {desktop.identifierOf("/usr/bin/old-viewer"), {420'000, 30'000}},
    };
}

ObservedOwnerRegistry linuxRegistry() {
    const auto& desktop = linuxDesktop();
    ObservedOwnerRegistry registry;
    // Each program is recorded as an observed source together with the system unit it ran in; the
    // second one uses backupService.
    for (const auto& [program, unit] : {std::pair("/usr/sbin/NetworkManager", "NetworkManager.service"),
                                        std::pair("/usr/bin/wget", backupService)}) {
        TrafficSourceIdentity identity;
        identity.signingIdentifier = desktop.identifierOf(program);
        registry.record(identity);
        registry.recordSystemUnit(identity.signingIdentifier, std::string(unit));
    }
    return registry;
}

// The helper as the sample sees it: the same usage for every period, every publication taken.
TrafficBridgeOperations sampleHelper(TrafficTotalsByIdentifier usage) {
    TrafficBridgeOperations bridge;
    // Usage is captured by value and returned for every requested range. Each completion is posted
    // with a zero-delay timer, so it runs on a later turn of the event loop rather than inside the
    // request.
    bridge.requestTrafficUsage = [usage = std::move(usage)](double, double,
                                                            TrafficBridgeOperations::UsageCompletion done) {
        QTimer::singleShot(0, [done = std::move(done), usage] { done(usage); });
    };
    bridge.resetTrafficLedger = [](std::function<void(bool)> done) { QTimer::singleShot(0, [done] { done(true); }); };
    bridge.publishBlockedIdentifiers = [](std::vector<std::string>, std::function<void(bool)> done, int) {
        QTimer::singleShot(0, [done] { done(true); });
    };
    // No latest sources, no registration work and no approval needed.
    bridge.latestTrafficSourceIdentifiers = [] { return std::vector<std::string>{}; };
    bridge.registerTrafficBridgeHelper = [](bool) {};
    bridge.helperRequiresApproval = [] { return false; };
    return bridge;
}

// Everything the panel's content reads, owned by the panel.
class SceneModel : public QObject {
public:
    // Members are built before this body runs, in declaration order: workspace, then catalog,
    // which takes it, then icons. The coordinator comes last because its environment points at all
    // three.
    SceneModel(app::Settings& settings, QObject* parent, bool linux, PanelScene scene) : QObject(parent) {
        workspace.setVolumeFolders({});
        if (linux) {
            catalog.publishObservedOwners(linuxRegistry());
        }
        FirewallCoordinator::Environment environment;
        environment.catalog = &catalog;
        environment.workspace = &workspace;
        environment.icons = &icons;
        environment.observeWorkspace = false;
        environment.bridge = sampleHelper(linux ? linuxUsage() : bundleUsage());
        // Declined setup and awaiting approval each get their own filter service; every other
        // scene gets the sample one.
        environment.makeNetworkFilterService = scene == PanelScene::setupDeclined
                                                   ? screenshots::declinedNetworkFilterService
                                               : scene == PanelScene::filterAwaitingApproval
                                                   ? screenshots::awaitingApprovalNetworkFilterService
                                                   : screenshots::sampleNetworkFilterService;
        firewall = std::make_unique<FirewallCoordinator>(settings, std::move(environment));
    }

    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::InstalledApplicationIcons icons;
    // Declared last, so it is destroyed first, before the objects its environment points at.
    std::unique_ptr<FirewallCoordinator> firewall;
};

void storeScene(app::Settings& settings, PanelScene scene) {
    // Every key a scene may set is removed first, so a scene never inherits values from one made
    // earlier with the same settings.
    for (const char* key :
         {FirewallCoordinator::filterEnabledKey, FirewallCoordinator::setupStartedKey,
          FirewallCoordinator::setupPromptDismissedKey, automationConfigurationKey,
          "halvern.rule.com.tdesktop.Telegram"}) {
        settings.remove(key);
    }
    settings.remove("halvern.rule." + linuxDesktop().identifierOf("/usr/bin/curl"));
    // setup and groupNotApplied keep the cleared state. Every other scene dismisses the setup
    // prompt, enables the filter unless traffic control is off, and blocks one sample application
    // with a false rule.
    if (scene == PanelScene::setup || scene == PanelScene::groupNotApplied) {
        return;
    }
    if (scene == PanelScene::setupDeclined || scene == PanelScene::filterAwaitingApproval) {
        settings.set(FirewallCoordinator::setupStartedKey, true);
    }
    settings.set(FirewallCoordinator::setupPromptDismissedKey, true);
    settings.set(FirewallCoordinator::filterEnabledKey, scene != PanelScene::trafficControlOff);
    settings.set("halvern.rule.com.tdesktop.Telegram", false);
    // Only the Linux desktop scene also blocks one sample program, keyed by its desktop
    // identifier.
    if (scene == PanelScene::linuxDesktop) {
        settings.set("halvern.rule." + linuxDesktop().identifierOf("/usr/bin/curl"), false);
    }
    if (scene == PanelScene::blockedView) {
        settings.set(ApplicationDisplayOptions::listViewKey, std::string("blocked"));
    }
    if (scene == PanelScene::byName) {
        settings.set(ApplicationDisplayOptions::sortOrderKey, std::string("name"));
    }
    if (scene == PanelScene::privateMode) {
        settings.set(ApplicationDisplayOptions::privateModeKey, true);
    }
}

} // namespace

std::unique_ptr<QWidget> makePanelScene(screenshots::ScreenshotServices& services, PanelScene scene) {
    // Settings are written before the panel exists, so the panel reads this scene's state from the
    // start.
    storeScene(services.settings, scene);
    auto panel = std::make_unique<HalvernMenuPanel>(services.settings, services.reduceMotion);
    // Parented to the panel, so the model and its coordinator are deleted with it.
    auto* model = new SceneModel(services.settings, panel.get(), scene == PanelScene::linuxDesktop, scene);
    auto& firewall = *model->firewall;
    // The filter-not-running, app-refused and group-not-applied scenes each replace the
    // coordinator's enforcement state with their own.
    if (scene == PanelScene::filterNotRunning) {
        firewall.setFilterEnforcement(FilterEnforcement{true, true, false, true});
    }
    if (scene == PanelScene::appRefused) {
        firewall.setFilterEnforcement(
            FilterEnforcement{true, true, true, true, HelperRefusal{HelperRefusal::Reason::traced, {}, {}}});
    }
    if (scene == PanelScene::groupNotApplied) {
        // As a user not yet in the group sees them: the filter's files cannot be read.
        firewall.setFilterEnforcement(
            FilterEnforcement{true, false, false, true,
                              HelperRefusal{HelperRefusal::Reason::groupNotApplied, "halvern", "alice"}});
    }
    PanelContentActions actions;
    actions.makeAutomationStatus = [&firewall] { return new AutomationStatusView(firewall, [] {}); };
    actions.helperRequiresApproval = [] { return false; };
    // Where the filter waits, its unit alone was found missing.
    actions.partsAwaitingApproval = [] { return launch::InstallationParts{false, true}; };
    actions.openApprovalPage = [] {};
    actions.openSettings = [] {};
    actions.quit = [] {};
    actions.toggleLiveMonitor = [] {};
    auto* content = new ContentView(firewall, services.settings, std::move(actions));
    panel->setContent(content);
    new HalvernLocaleModifier(services.language, panel.get());
    // The sample's usage arrives, the filter goes into service and every application has been looked for
    // within a few turns of the loop.
    const auto settled = [&firewall] {
        const auto& rows = firewall.applications();
        return !firewall.isTrafficUsageLoading() &&
               firewall.networkFilterService().state().kind() != NetworkFilterService::State::Kind::activating &&
               std::none_of(rows.begin(), rows.end(), [](const MonitoredApplication& row) {
                   return row.availability == ApplicationAvailability::checking;
               });
    };
    // Waits ten seconds at most, each pass handling events for up to 20 milliseconds. The panel is
    // returned even if it never settled.
    QDeadlineTimer deadline(10'000);
    while (!settled() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // One refresh after the wait, so the content shows whatever state was reached.
    content->refresh();
    return panel;
}

std::unique_ptr<QWidget> makeAddApplicationScene(screenshots::ScreenshotServices& services) {
    // Fixed candidates, one of which has markup in its name.
    std::vector<DiscoveredApplication> candidates = {
        {"org.mozilla.firefox", "Firefox", "/Applications/Firefox.app"},
        {"com.spotify.client", "Spotify", "/Applications/Spotify.app"},
        {"com.microsoft.VSCode", "Visual Studio Code", "/Applications/Visual Studio Code.app"},
        {"org.videolan.vlc", "VLC", "/Applications/VLC.app"},
        {"com.example.untrusted", "<b>Not bold</b>", "/Applications/Untrusted.app"},
    };
    auto sheet = std::make_unique<AddApplicationSheet>(std::move(candidates), [](const DiscoveredApplication&) {});
    new HalvernLocaleModifier(services.language, sheet.get());
    return sheet;
}

std::unique_ptr<QWidget> makeLinuxAddApplicationScene(screenshots::ScreenshotServices& services) {
    // Called only for its effect: the sample desktop is written before the catalogue lists
    // installed applications.
    linuxDesktop();
    app::FakeWorkspace workspace;
    const ApplicationCatalog catalog{workspace};
    // The last argument is a path look-up that always answers with no application.
    auto sheet = std::make_unique<AddApplicationSheet>(
        catalog.installedApplications(), [](const DiscoveredApplication&) {}, nullptr,
        [](const std::filesystem::path&) { return std::optional<DiscoveredApplication>(); });
    new HalvernLocaleModifier(services.language, sheet.get());
    return sheet;
}

} // namespace halvern
