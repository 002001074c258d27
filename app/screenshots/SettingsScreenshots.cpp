// The settings window's sections and the automation row with a sample state: a coordinator that
// talks to no helper, and an automation configuration with profiles, a quota, network bindings,
// saved Wi-Fi networks and schedules.
#include "app/automation/controller/AutomationController.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/platform/icons/ApplicationIcons.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "app/screenshots/SampleFilter.h"
#include "app/screenshots/ScreenshotPage.h"
#include "app/screenshots/ScreenshotServices.h"
#include "app/settings/automation-status/AutomationStatusView.h"
#include "app/settings/window/HalvernSettingsNavigation.h"
#include "app/settings/window/HalvernSettingsView.h"

#include <QVBoxLayout>

namespace halvern::screenshots {

namespace {

// Reports no current Wi-Fi network and ignores requests for location authorization, so this reader
// never names a network.
class NoWiFi : public WiFiNetworkReader {
public:
    std::optional<WiFiNetwork> currentNetwork() override { return std::nullopt; }
    void requestWhenInUseAuthorization() override {}
};

// Identifiers share their first byte and hold n in their last byte, so each n from 0 to 255 gives
// an identifier that differs in that byte.
Uuid sampleID(int n) {
    Uuid identifier;
    identifier.bytes[0] = 0x5A;
    identifier.bytes[15] = static_cast<std::uint8_t>(n);
    return identifier;
}

// The sample machine, shared by the settings pages.
struct Sample {
    ScreenshotServices& services;
    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::InstalledApplicationIcons icons;
    HalvernSettingsNavigation navigation;
    std::unique_ptr<FirewallCoordinator> firewall;

    // Members are built in declaration order, so the workspace exists before the catalog that
    // takes it. The coordinator is made last, once the environment points at these members. The
    // automation factory captures this, which holds because the Sample owns the coordinator.
    explicit Sample(ScreenshotServices& services) : services(services) {
        workspace.setVolumeFolders({});
        FirewallCoordinator::Environment environment;
        environment.catalog = &catalog;
        environment.workspace = &workspace;
        environment.icons = &icons;
        environment.observeWorkspace = false;
        TrafficBridgeOperations bridge;
        // Usage requests never call their completion, so no traffic figures arrive. Reset and
        // publish report success at once, inside the call.
        bridge.requestTrafficUsage = [](double, double, TrafficBridgeOperations::UsageCompletion) {};
        bridge.resetTrafficLedger = [](std::function<void(bool)> done) { done(true); };
        bridge.publishBlockedIdentifiers = [](std::vector<std::string>, std::function<void(bool)> done, int) {
            done(true);
        };
        bridge.latestTrafficSourceIdentifiers = [] { return std::vector<std::string>{}; };
        bridge.registerTrafficBridgeHelper = [](bool) {};
        bridge.helperRequiresApproval = [] { return false; };
        environment.bridge = bridge;
        // Set-up goes through the manager that completes every activation, and its answer is
        // posted to the request's queue rather than given inside startNetworkControlSetup.
        environment.makeNetworkFilterService = sampleNetworkFilterService;
        environment.makeAutomation = [this](FirewallCoordinator& firewall) {
            AutomationPlatform platform;
            platform.wiFiReader = std::make_shared<NoWiFi>();
            return std::make_unique<AutomationController>(firewall, this->services.settings, std::move(platform));
        };
        firewall = std::make_unique<FirewallCoordinator>(services.settings, std::move(environment));
        firewall->startNetworkControlSetup();
        firewall->setFilterEnabled(true);

        // At most the first twelve rows get rules: indexes divisible by 3 get false and the rest
        // get true. With twelve rows, 0, 3, 6 and 9 are false and the other eight are true.
        const auto& rows = firewall->applications();
        AutomationConfiguration configuration;
        // The quota's last field is sampleID(20), the same identifier the Hotel Lobby saved
        // network gets below.
        AutomationProfile travel{sampleID(1), "Travel & hotels", false, {}, AutomationQuota{5'500'000'000,
                                                                                          AutomationQuotaCycle::month,
                                                                                          sampleID(20)}};
        for (std::size_t index = 0; index < rows.size() && index < 12; ++index) {
            travel.rules.emplace(rows[index].id, index % 3 != 0);
        }
        configuration.profiles.push_back(travel);
        configuration.profiles.push_back(AutomationProfile{sampleID(2), "Office", std::nullopt, {}, std::nullopt});
        // Pairs the metered network kind with sampleID(1), the Travel & hotels profile.
        configuration.networks.push_back({AutomationNetworkKind::metered, sampleID(1)});
        configuration.schedules.push_back(AutomationSchedule{sampleID(10), true, sampleID(2), {2, 3, 4, 5, 6}, 540, 1080});
        configuration.schedules.push_back(AutomationSchedule{sampleID(11), false, sampleID(1), {7, 1}, 1320, 360});
        configuration.savedNetworks = std::vector{
            AutomationSavedNetwork{sampleID(20), "Hotel Lobby", std::string(64, 'a'), sampleID(1), std::nullopt},
            AutomationSavedNetwork{sampleID(21), "Home", std::string(64, 'b'), std::nullopt, false}};
        configuration.remembersWiFi = true;
        configuration.automaticSelection = true;
        // Kept before it is applied so that speakInterfaceLanguage can put this same configuration
        // back for each page.
        sampleConfiguration = configuration;
        firewall->automation().setConfiguration(configuration);
    }

    // Automation's status is made in the language of the moment: made again in the current one, from the
    // sample configuration whatever a page did to it.
    void speakInterfaceLanguage() { firewall->automation().setConfiguration(sampleConfiguration); }

    // Declared after firewall, yet default-constructed before the constructor body runs, so the
    // assignment in the body is valid.
    AutomationConfiguration sampleConfiguration;
};

// The window's content on a section, as the window frames it.
std::function<std::unique_ptr<QWidget>(ScreenshotServices&)> section(std::shared_ptr<Sample> sample,
                                                                     HalvernSettingsSection shown) {
    // The Sample is shared, not copied, so every page made from one settingsPages call drives the
    // same coordinator and navigation in the order the pages are made. The section is set before
    // the view is built from that navigation.
    return [sample, shown](ScreenshotServices& services) {
        sample->navigation.setSelection(shown);
        sample->speakInterfaceLanguage();
        auto view = std::make_unique<HalvernSettingsView>(HalvernSettingsView::Services{
            *sample->firewall, services.settings, services.language, sample->navigation, services.notifications});
        view->setWindowTitle(QString::fromStdString(L10n::text("Halvern Settings")));
        new HalvernLocaleModifier(services.language, view.get());
        return std::unique_ptr<QWidget>(std::move(view));
    };
}

std::function<std::unique_ptr<QWidget>(ScreenshotServices&)> automationRow(std::shared_ptr<Sample> sample) {
    return [sample](ScreenshotServices& services) {
        auto frame = std::make_unique<QWidget>();
        // The configuration is restored first and the profile selected after it, so the Office
        // profile is chosen within the restored configuration.
        sample->speakInterfaceLanguage();
        // A profile applied by hand or by a desktop action, which the row names.
        sample->firewall->automation().selectProfile(sampleID(2));
        auto* layout = new QVBoxLayout(frame.get());
        // Zero margins and a trailing stretch keep the row at the frame's top edge at the page's
        // 320 by 60 size.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new AutomationStatusView(*sample->firewall, [] {}, frame.get()));
        layout->addStretch();
        new HalvernLocaleModifier(services.language, frame.get());
        return frame;
    };
}

} // namespace

// One Sample serves every page returned and lives as long as any of their make functions holds it.
std::vector<Page> settingsPages(ScreenshotServices& services) {
    const auto sample = std::make_shared<Sample>(services);
    return {
        {"settings-traffic", section(sample, HalvernSettingsSection::traffic), 900, 760},
        {"settings-panel", section(sample, HalvernSettingsSection::panel), 900, 640},
        // Tall enough to show the whole editor without scrolling.
        {"settings-automation", section(sample, HalvernSettingsSection::automation), 900, 1960},
        {"settings-language", section(sample, HalvernSettingsSection::language), 900, 640},
        {"settings-vpn", section(sample, HalvernSettingsSection::vpn), 900, 640},
        {"settings-help", section(sample, HalvernSettingsSection::help), 900, 640},
        {"settings-about", section(sample, HalvernSettingsSection::about), 900, 640},
        {"automation-status", automationRow(sample), 320, 60},
        {"settings-reset-history-question", section(sample, HalvernSettingsSection::traffic), 900, 760,
         [](QWidget& window) {
             // The cast relies on section() making a HalvernSettingsView. confirmTrafficReset
             // opens the question, and the returned question widget is the one pictured, at its
             // own size.
             auto& view = static_cast<HalvernSettingsView&>(window);
             view.confirmTrafficReset();
             return static_cast<QWidget*>(view.trafficResetQuestion());
         }},
        {"settings-reset-rules-question", section(sample, HalvernSettingsSection::traffic), 900, 760,
         [](QWidget& window) {
             auto& view = static_cast<HalvernSettingsView&>(window);
             // The same steps as above, for the question about resetting the rules.
             view.confirmRulesReset();
             return static_cast<QWidget*>(view.rulesResetQuestion());
         }},
    };
}

} // namespace halvern::screenshots
