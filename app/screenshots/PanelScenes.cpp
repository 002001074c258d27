#include "app/screenshots/PanelScenes.h"

#include "app/automation/configuration/AutomationConfiguration.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/platform/icons/ApplicationIcons.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "app/screenshots/SampleFilter.h"
#include "app/settings/automation-status/AutomationStatusView.h"
#include "app/shell/panel-content/AddApplicationSheet.h"
#include "app/shell/panel-content/ContentView.h"
#include "app/shell/panel-window/HalvernMenuPanel.h"
#include "platform/defaults/Defaults.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>

namespace halvern {
namespace {

// The helper as the sample sees it: the same usage for every period, every publication taken.
TrafficBridgeOperations sampleHelper() {
    TrafficBridgeOperations bridge;
    bridge.requestTrafficUsage = [](double, double, TrafficBridgeOperations::UsageCompletion done) {
        QTimer::singleShot(0, [done = std::move(done)] {
            done(TrafficTotalsByIdentifier{
                {"com.tdesktop.Telegram", {356'200'000, 41'800'000}},
                {"com.openai.codex", {120'400'000, 22'100'000}},
                {"com.apple.AppStore", {84'000'000, 1'200'000}},
                {"com.halvern.service.cloud-sync", {41'700'000, 12'000'000}},
                {"com.apple.Music", {18'300'000, 400'000}},
                {"notion.id", {3'100'000, 900'000}},
                {"com.example.Untrusted<b>Name</b>", {880'000, 20'000}},
            });
        });
    };
    bridge.resetTrafficLedger = [](std::function<void(bool)> done) { QTimer::singleShot(0, [done] { done(true); }); };
    bridge.publishBlockedIdentifiers = [](std::vector<std::string>, std::function<void(bool)> done, int) {
        QTimer::singleShot(0, [done] { done(true); });
    };
    bridge.latestTrafficSourceIdentifiers = [] { return std::vector<std::string>{}; };
    bridge.registerTrafficBridgeHelper = [](bool) {};
    bridge.helperRequiresApproval = [] { return false; };
    return bridge;
}

// Everything the panel's content reads, owned by the panel.
class SceneModel : public QObject {
public:
    explicit SceneModel(QObject* parent) : QObject(parent) {
        workspace.setVolumeFolders({});
        FirewallCoordinator::Environment environment;
        environment.catalog = &catalog;
        environment.workspace = &workspace;
        environment.icons = &icons;
        environment.observeWorkspace = false;
        environment.bridge = sampleHelper();
        environment.makeNetworkFilterService = screenshots::sampleNetworkFilterService;
        firewall = std::make_unique<FirewallCoordinator>(defaults::Defaults::standard(), std::move(environment));
    }

    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::InstalledApplicationIcons icons;
    std::unique_ptr<FirewallCoordinator> firewall;
};

void storeScene(PanelScene scene) {
    auto& settings = app::Settings::standard();
    for (const char* key :
         {FirewallCoordinator::filterEnabledKey, FirewallCoordinator::setupStartedKey,
          FirewallCoordinator::setupPromptDismissedKey, automationConfigurationKey,
          "halvern.rule.com.tdesktop.Telegram"}) {
        settings.remove(key);
    }
    if (scene == PanelScene::setup) {
        return;
    }
    settings.set(FirewallCoordinator::setupPromptDismissedKey, true);
    settings.set(FirewallCoordinator::filterEnabledKey, scene != PanelScene::trafficControlOff);
    settings.set("halvern.rule.com.tdesktop.Telegram", false);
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

std::unique_ptr<QWidget> makePanelScene(PanelScene scene) {
    storeScene(scene);
    auto panel = std::make_unique<HalvernMenuPanel>(app::Settings::standard());
    auto* model = new SceneModel(panel.get());
    auto& firewall = *model->firewall;
    PanelContentActions actions;
    actions.makeAutomationStatus = [&firewall] { return new AutomationStatusView(firewall.automation()); };
    actions.helperRequiresApproval = [] { return false; };
    actions.openApprovalPage = [] {};
    actions.openSettings = [] {};
    actions.quit = [] {};
    actions.toggleLiveMonitor = [] {};
    auto* content = new ContentView(firewall, app::Settings::standard(), std::move(actions));
    panel->setContent(content);
    new HalvernLocaleModifier(HalvernLanguageSettings::shared(), panel.get());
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
    QDeadlineTimer deadline(10'000);
    while (!settled() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    content->refresh();
    return panel;
}

std::unique_ptr<QWidget> makeAddApplicationScene() {
    std::vector<DiscoveredApplication> candidates = {
        {"org.mozilla.firefox", "Firefox", "/Applications/Firefox.app"},
        {"com.spotify.client", "Spotify", "/Applications/Spotify.app"},
        {"com.microsoft.VSCode", "Visual Studio Code", "/Applications/Visual Studio Code.app"},
        {"org.videolan.vlc", "VLC", "/Applications/VLC.app"},
        {"com.example.untrusted", "<b>Not bold</b>", "/Applications/Untrusted.app"},
    };
    auto sheet = std::make_unique<AddApplicationSheet>(std::move(candidates), [](const DiscoveredApplication&) {});
    new HalvernLocaleModifier(HalvernLanguageSettings::shared(), sheet.get());
    return sheet;
}

} // namespace halvern
