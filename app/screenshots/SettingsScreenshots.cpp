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
#include "app/settings/automation-status/AutomationStatusView.h"
#include "app/settings/window/HalvernSettingsNavigation.h"
#include "app/settings/window/HalvernSettingsView.h"
#include "platform/defaults/Defaults.h"

#include <QVBoxLayout>

namespace halvern::screenshots {

namespace {

class NoWiFi : public WiFiNetworkReader {
public:
    std::optional<WiFiNetwork> currentNetwork() override { return std::nullopt; }
    void requestWhenInUseAuthorization() override {}
};

Uuid sampleID(int n) {
    Uuid identifier;
    identifier.bytes[0] = 0x5A;
    identifier.bytes[15] = static_cast<std::uint8_t>(n);
    return identifier;
}

// The sample machine: made once, kept for the program's run.
struct Sample {
    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::InstalledApplicationIcons icons;
    std::unique_ptr<FirewallCoordinator> firewall;

    Sample() {
        workspace.setVolumeFolders({});
        FirewallCoordinator::Environment environment;
        environment.catalog = &catalog;
        environment.workspace = &workspace;
        environment.icons = &icons;
        environment.observeWorkspace = false;
        TrafficBridgeOperations bridge;
        bridge.requestTrafficUsage = [](double, double, TrafficBridgeOperations::UsageCompletion) {};
        bridge.resetTrafficLedger = [](std::function<void(bool)> done) { done(true); };
        bridge.publishBlockedIdentifiers = [](std::vector<std::string>, std::function<void(bool)> done, int) {
            done(true);
        };
        bridge.latestTrafficSourceIdentifiers = [] { return std::vector<std::string>{}; };
        bridge.registerTrafficBridgeHelper = [](bool) {};
        bridge.helperRequiresApproval = [] { return false; };
        environment.bridge = bridge;
        environment.makeNetworkFilterService = sampleNetworkFilterService;
        environment.makeAutomation = [](FirewallCoordinator& firewall) {
            return std::make_unique<AutomationController>(&firewall, defaults::Defaults::standard(),
                                                          std::make_shared<NoWiFi>());
        };
        firewall = std::make_unique<FirewallCoordinator>(defaults::Defaults::standard(), std::move(environment));
        firewall->startNetworkControlSetup();
        firewall->setFilterEnabled(true);

        const auto& rows = firewall->applications();
        AutomationConfiguration configuration;
        AutomationProfile travel{sampleID(1), "Travel & hotels", false, {}, AutomationQuota{5'500'000'000,
                                                                                          AutomationQuotaCycle::month,
                                                                                          sampleID(20)}};
        for (std::size_t index = 0; index < rows.size() && index < 12; ++index) {
            travel.rules.emplace(rows[index].id, index % 3 != 0);
        }
        configuration.profiles.push_back(travel);
        configuration.profiles.push_back(AutomationProfile{sampleID(2), "Office", std::nullopt, {}, std::nullopt});
        configuration.networks.push_back({AutomationNetworkKind::metered, sampleID(1)});
        configuration.schedules.push_back(AutomationSchedule{sampleID(10), true, sampleID(2), {2, 3, 4, 5, 6}, 540, 1080});
        configuration.schedules.push_back(AutomationSchedule{sampleID(11), false, sampleID(1), {7, 1}, 1320, 360});
        configuration.savedNetworks = std::vector{
            AutomationSavedNetwork{sampleID(20), "Hotel Lobby", std::string(64, 'a'), sampleID(1), std::nullopt},
            AutomationSavedNetwork{sampleID(21), "Home", std::string(64, 'b'), std::nullopt, false}};
        configuration.remembersWiFi = true;
        configuration.automaticSelection = true;
        firewall->automation().setConfiguration(configuration);
    }

    // Automation's status is made in the language of the moment: made again in the current one.
    void speakInterfaceLanguage() {
        auto& automation = firewall->automation();
        automation.setConfiguration(automation.configuration());
    }

    static Sample& shared() {
        static auto* sample = new Sample;
        return *sample;
    }
};

// The window's content on a section, as the window frames it.
std::function<std::unique_ptr<QWidget>()> section(HalvernSettingsSection shown) {
    return [shown] {
        HalvernSettingsNavigation::shared().setSelection(shown);
        Sample::shared().speakInterfaceLanguage();
        auto view = std::make_unique<HalvernSettingsView>(*Sample::shared().firewall, app::Settings::standard());
        view->setWindowTitle(QString::fromStdString(L10n::text("Halvern Settings")));
        return std::unique_ptr<QWidget>(std::move(view));
    };
}

std::unique_ptr<QWidget> automationRow() {
    auto frame = std::make_unique<QWidget>();
    Sample::shared().speakInterfaceLanguage();
    auto* layout = new QVBoxLayout(frame.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new AutomationStatusView(Sample::shared().firewall->automation(), frame.get()));
    layout->addStretch();
    new HalvernLocaleModifier(HalvernLanguageSettings::shared(), frame.get());
    return frame;
}

} // namespace

std::vector<Page> settingsPages() {
    return {
        {"settings-traffic", section(HalvernSettingsSection::traffic), 900, 760},
        {"settings-panel", section(HalvernSettingsSection::panel), 900, 640},
        // Tall enough to show the whole editor without scrolling.
        {"settings-automation", section(HalvernSettingsSection::automation), 900, 1960},
        {"settings-language", section(HalvernSettingsSection::language), 900, 640},
        {"settings-vpn", section(HalvernSettingsSection::vpn), 900, 640},
        {"settings-help", section(HalvernSettingsSection::help), 900, 640},
        {"settings-about", section(HalvernSettingsSection::about), 900, 640},
        {"automation-status", automationRow, 320, 60},
    };
}

} // namespace halvern::screenshots
