#pragma once

#include "app/automation/configuration/AutomationConfiguration.h"
#include "app/automation/controller/AutomationFirewall.h"
#include "app/catalogue/DiscoveredApplication.h"
#include "app/catalogue/MonitoredApplication.h"
#include "app/coordination/enforcement/FilterEnforcement.h"
#include "app/coordination/coordinator/LiveProcessRate.h"
#include "app/coordination/coordinator/TrafficByteTotals.h"
#include "app/coordination/coordinator/TrafficHeaderMode.h"
#include "app/coordination/coordinator/TrafficPeriod.h"
#include "app/coordination/coordinator/TrafficSessionAnchor.h"
#include "foundation/Uuid.h"

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvern {
namespace app {
class ApplicationIcons;
class Settings;
class Workspace;
} // namespace app

class ApplicationCatalog;
class ApplicationHistory;
class AutomationController;
class NetworkFilterService;
class TrafficBridgeClient;
struct TrafficBridgeUsageReply;
struct TrafficSourceUsage;

using TrafficTotalsByIdentifier = std::map<std::string, TrafficByteTotals>;
using MonitoredApplications = std::vector<MonitoredApplication>;
using DiscoveredApplications = std::vector<DiscoveredApplication>;
using OptionalText = std::optional<std::string>;

// The calls the coordinator makes to the traffic bridge helper and its installer. Every completion
// runs exactly once, on the GUI thread. The app gives it the traffic bridge client's; tests put
// stand-ins in their place. Unset calls do nothing.
struct TrafficBridgeOperations {
    using UsageCompletion = std::function<void(std::optional<TrafficTotalsByIdentifier>)>;
    // Totals per identifier from `since` to `until` (seconds since 1970), or nothing.
    std::function<void(double since, double until, UsageCompletion)> requestTrafficUsage;
    // Whether the helper emptied its ledger.
    std::function<void(std::function<void(bool succeeded)>)> resetTrafficLedger;
    // Sends the list with the history policy; failed sendings are repeated `furtherAttempts` times.
    std::function<void(std::vector<std::string> identifiers, std::function<void(bool accepted)>, int furtherAttempts)>
        publishBlockedIdentifiers;
    // The identifiers of the sources of the latest usage reply.
    std::function<std::vector<std::string>()> latestTrafficSourceIdentifiers;
    std::function<void(bool openSettingsOnFailure)> registerTrafficBridgeHelper;
    // The helper's launch-daemon registration waits for the user's approval.
    std::function<bool()> helperRequiresApproval;

    // The calls of `client`, which must outlive them; the installer's are left to set.
    static TrafficBridgeOperations of(TrafficBridgeClient& client);
};

// The application's central model: the monitored applications and services with their allow or block
// decisions, traffic control, the network-control setup, the traffic period with its usage totals,
// and rule publication. Every member is used on the GUI thread only, where the helper's replies
// arrive too. A published property signals its change only when its value changed. It owns the
// automation controller, which reaches it through the AutomationFirewall it implements.
class FirewallCoordinator : public QObject, public AutomationFirewall {
    Q_OBJECT
    Q_PROPERTY(OptionalText rulePublicationError READ rulePublicationError NOTIFY rulePublicationErrorChanged)
    Q_PROPERTY(bool filterEnabled READ filterEnabled WRITE setFilterEnabled NOTIFY filterEnabledChanged)
    Q_PROPERTY(bool isNetworkControlSetupStarted READ isNetworkControlSetupStarted NOTIFY
                   isNetworkControlSetupStartedChanged)
    Q_PROPERTY(bool isNetworkControlSetupPromptDismissed READ isNetworkControlSetupPromptDismissed WRITE
                   setNetworkControlSetupPromptDismissed NOTIFY isNetworkControlSetupPromptDismissedChanged)
    Q_PROPERTY(bool isStartingTrafficControl READ isStartingTrafficControl NOTIFY isStartingTrafficControlChanged)
    Q_PROPERTY(TrafficPeriod period READ period WRITE setPeriod NOTIFY periodChanged)
    Q_PROPERTY(MonitoredApplications applications READ applications NOTIFY applicationsChanged)
    Q_PROPERTY(TrafficByteTotals trafficTotals READ trafficTotals NOTIFY trafficTotalsChanged)
    Q_PROPERTY(TrafficTotalsByIdentifier trafficByApplication READ trafficByApplication NOTIFY
                   trafficByApplicationChanged)
    Q_PROPERTY(bool isTrafficUsageLoading READ isTrafficUsageLoading NOTIFY isTrafficUsageLoadingChanged)
    Q_PROPERTY(OptionalText trafficUsageError READ trafficUsageError NOTIFY trafficUsageErrorChanged)
    Q_PROPERTY(TrafficHeaderMode trafficHeaderMode READ trafficHeaderMode WRITE setTrafficHeaderMode NOTIFY
                   trafficHeaderModeChanged)
    Q_PROPERTY(DiscoveredApplications availableApplications READ availableApplications NOTIFY
                   availableApplicationsChanged)
    Q_PROPERTY(FilterEnforcement filterEnforcement READ filterEnforcement WRITE setFilterEnforcement NOTIFY
                   filterEnforcementChanged)

public:
    // Stored settings.
    using AutomationFirewall::filterEnabledKey;
    static constexpr const char* setupStartedKey = "halvern.networkControlSetupStarted";
    static constexpr const char* setupPromptDismissedKey = "halvern.networkControlSetupPromptDismissed";
    static constexpr const char* activeTrafficSessionKey = "halvern.activeTrafficSession";
    static constexpr const char* newApplicationsAllowedKey = "halvern.newApplications.allowed";
    static constexpr const char* rulePrefix = "halvern.rule.";
    static constexpr const char* addedApplicationsKey = "halvern.addedApplications";
    static constexpr const char* confirmedAbsentImportPrefix = "halvern.confirmedAbsentImport.v1.";

    // The filter's capacity for a published list.
    static constexpr std::size_t maximumPublishedIdentifiers = 4096;
    static constexpr std::size_t maximumIdentifierBytes = 1024;
    static constexpr std::size_t maximumPublishedListBytes = 196'608;
    // Further sendings of a failed publication.
    static constexpr int publicationRetries = 10;

    // What the coordinator is made with besides its settings.
    struct Environment {
        ApplicationCatalog* catalog = nullptr;
        app::Workspace* workspace = nullptr;
        const app::ApplicationIcons* icons = nullptr;
        // The history's icon folder; the default one when absent.
        std::optional<std::filesystem::path> iconDirectory;
        bool observeWorkspace = true;
        // The application's arguments (for --confirm-uninstalled-app).
        std::vector<std::string> launchArguments;
        TrafficBridgeOperations bridge;
        // Makes the automation controller at the first read of automation(); the real one when empty.
        std::function<std::unique_ptr<AutomationController>(FirewallCoordinator&)> makeAutomation;
        // Makes the network filter service; the one of the system's extensions and filter configuration
        // when empty.
        std::function<std::unique_ptr<NetworkFilterService>()> makeNetworkFilterService;
    };

    // Reads the stored state from `settings` (the user's decisions, which it keeps there), builds the
    // rows, runs the rule-key migrations, checks the helper's registration once setup has started, asks
    // for usage and publishes.
    FirewallCoordinator(app::Settings& settings, Environment environment, QObject* parent = nullptr);
    ~FirewallCoordinator() override;

    // Published state.
    const OptionalText& rulePublicationError() const override { return rulePublicationError_; }
    bool filterEnabled() const override { return filterEnabled_; }
    // Every write stores the value and publishes (with the filter configuration once setup started).
    void setFilterEnabled(bool enabled);
    bool isNetworkControlSetupStarted() const override { return isNetworkControlSetupStarted_; }
    bool isNetworkControlSetupPromptDismissed() const { return isNetworkControlSetupPromptDismissed_; }
    // The setup card's Not Now; the card stores the key itself.
    void setNetworkControlSetupPromptDismissed(bool dismissed);
    bool isStartingTrafficControl() const override { return isStartingTrafficControl_; }
    TrafficPeriod period() const { return period_; }
    // Every write runs selectPeriod with the previous value.
    void setPeriod(TrafficPeriod period);
    const MonitoredApplications& applications() const override { return applications_; }
    const TrafficByteTotals& trafficTotals() const { return trafficTotals_; }
    const TrafficTotalsByIdentifier& trafficByApplication() const { return trafficByApplication_; }
    bool isTrafficUsageLoading() const { return isTrafficUsageLoading_; }
    const OptionalText& trafficUsageError() const { return trafficUsageError_; }
    TrafficHeaderMode trafficHeaderMode() const { return trafficHeaderMode_; }
    void setTrafficHeaderMode(TrafficHeaderMode mode);
    const DiscoveredApplications& availableApplications() const { return availableApplications_; }
    // What really filters, as the app last looked. When the filter configuration is found turned off from
    // outside (the recovery launch, or by hand) while setup has started, traffic control is taken as off
    // and the configuration is not saved again until the user turns control on or sets up again.
    const FilterEnforcement& filterEnforcement() const { return filterEnforcement_; }
    void setFilterEnforcement(const FilterEnforcement& enforcement);
    // What the panel, the status item and the settings tell while something that enforces the user's
    // decisions does not run; none while everything runs, and before setup none but the helper's refusal of
    // this app.
    std::optional<std::string> enforcementWarning() const;
    // Traffic control is on and everything that enforces the user's decisions runs (or has not been looked
    // at yet): only then does a block the user chose hold.
    bool areDecisionsInForce() const { return filterEnabled_ && filterEnforcement_.isEnforced(); }

    // Plain state.
    app::Settings& settings() const { return settings_; }
    NetworkFilterService& networkFilterService() const { return *networkFilterService_; }
    ApplicationHistory& applicationHistory() const { return *applicationHistory_; }
    const MonitoredApplications& baselineApplications() const { return baselineApplications_; }
    // Made at the first call, the same controller afterwards.
    AutomationController& automation();
    bool automationPausesAllTraffic() const override { return automationPausesAllTraffic_; }
    void setAutomationPausesAllTraffic(bool paused) override { automationPausesAllTraffic_ = paused; }
    bool hasPublishedBlockedIdentifiers() const { return hasPublishedBlockedIdentifiers_; }
    // False makes the next publishRules send even an unchanged list.
    void setHasPublishedBlockedIdentifiers(bool published) override { hasPublishedBlockedIdentifiers_ = published; }
    const std::vector<std::string>& lastPublishedBlockedIdentifiers() const { return lastPublishedBlockedIdentifiers_; }
    const Uuid& rulePublicationRevision() const { return rulePublicationRevision_; }
    const std::optional<TrafficSessionAnchor>& activeTrafficSession() const { return activeTrafficSession_; }
    bool isTrafficPresentationUpdatesSuspended() const { return isTrafficPresentationUpdatesSuspended_; }
    // Sets the flag alone, without the work of resuming: the panel does so when one of its menus opens.
    void setIsTrafficPresentationUpdatesSuspended(bool suspended) { isTrafficPresentationUpdatesSuspended_ = suspended; }
    std::int64_t trafficPresentationGeneration() const { return trafficPresentationGeneration_; }

    // Network-control setup.
    void startNetworkControlSetup();
    std::string networkControlSetupActionTitle() const;
    std::string accountingStatusText() const;

    // Access decisions and publication.
    // The identifiers filed under a row beyond its table members (the programs of an installed
    // application or a service group on this platform).
    using FiledMembers = std::function<std::vector<std::string>(const std::string& row)>;
    // The sorted, expanded identifiers of the blocked rows; empty while traffic control is off.
    static std::vector<std::string> blockedRuleIdentifiers(bool trafficControlOn, const MonitoredApplications& rows,
                                                           const FiledMembers& filedMembers = {});
    // The blocked list, or while new applications are not allowed the deny-unknown marker followed by
    // the exceptions of the allowed rows.
    static std::vector<std::string> publishedRuleIdentifiers(bool trafficControlOn, const MonitoredApplications& rows,
                                                             bool newApplicationsAllowed,
                                                             const FiledMembers& filedMembers = {});
    // The rows offered where the user picks applications (a profile's rules): every row but those of
    // another platform's applications that were neither found here, seen in traffic nor decided by the user.
    MonitoredApplications offeredApplications() const override;
    // Within the filter's capacity.
    static bool isPublishableIdentifierList(const std::vector<std::string>& identifiers);
    // What publishRules would send now.
    std::vector<std::string> blockedIdentifiers() const;
    void publishRules() override;
    // The outcome of the sending with this revision; only the current revision's counts.
    void handleRulePublication(const Uuid& revision, bool accepted);
    void publishRulesAndConfigureFilter();
    // The identifier is taken by value: callers pass the id of a row that this call replaces.
    void setAccess(std::string identifier, bool allowed);
    void setAccess(const MonitoredApplication& row, bool allowed) { setAccess(row.id, allowed); }
    void addApplications(const DiscoveredApplication& application);
    void refreshAvailableApplications();
    // What adding a program file the user chose adds: its installed application, else the program.
    std::optional<DiscoveredApplication> applicationForProgram(const std::filesystem::path& file) const;
    void saveAddedApplications();
    void setTrafficControl(bool on) override;
    // False, changing nothing, before setup has started, while a session start is under way, or when
    // the profile's list would not fit the filter.
    bool applyAutomationProfile(const std::optional<AutomationProfile>& profile, bool enable) override;
    bool newApplicationsAllowed() const override;
    void resetRules();
    void allowAllApplications();

    // Usage, periods and sessions.
    struct TrafficUsageRequest {
        double start = 0; // seconds since 1970
        TrafficTotalsByIdentifier activationBaseline;
    };
    struct TrafficDetailScope {
        std::vector<std::string> identifiers;
        bool excludesInitialMinute = false;
        TrafficTotalsByIdentifier activationBaseline;
        double since = 0; // seconds since 1970
    };
    void refreshTraffic();
    void selectPeriod(TrafficPeriod previous);
    void invalidateTrafficPresentation();
    TrafficUsageRequest makeTrafficUsageRequest() const;
    void applyTrafficUsage(const TrafficTotalsByIdentifier& totals, const TrafficTotalsByIdentifier& baseline);
    // The row identifier under which an observed identifier is shown; folds the observed identifier's
    // stored decision into that row.
    std::string displayIdentifier(const std::string& observed);
    // The same without any change.
    std::string displayIdentifierMapping(const std::string& observed) const;
    void setTrafficPresentationUpdatesSuspended(bool suspended);
    void beginTrafficSession();
    // Asks the helper to reset its ledger; `completion` (optional) hears once, on the GUI thread, whether it did.
    void resetTrafficHistory(std::function<void(bool reset)> completion = {});
    std::string trafficHeaderTitle() const;
    bool isTrafficSessionActive() const;
    TrafficDetailScope trafficDetailScope(const std::string& applicationIdentifier) const;
    std::vector<LiveProcessRate> liveProcessSummaries(const TrafficTotalsByIdentifier& totals,
                                                      std::optional<std::size_t> limit, double seconds) const;
    std::vector<LiveProcessRate> liveProcessSummaries(const TrafficBridgeUsageReply& reply,
                                                      std::optional<std::size_t> limit, double seconds) const;
    LiveProcessRate liveProcessRate(const std::string& displayIdentifier, std::int64_t inbound, std::int64_t outbound,
                                    double seconds) const;
    // The row the panel shows for `identifier`: its own, else the one its traffic would make.
    MonitoredApplication presentedRow(const std::string& identifier) const;
    // The tooltip of a row's traffic sources from the latest usage reply's `sources` (less a session's
    // first minute before it began), each source named as the panel names its row rather than by the
    // identifier the filter knows it by: "curl", not "path./usr/bin/curl".
    std::string trafficSourceRows(const std::string& identifier, const std::vector<TrafficSourceUsage>& sources) const;

Q_SIGNALS:
    void rulePublicationErrorChanged();
    void filterEnabledChanged(bool enabled);
    void isNetworkControlSetupStartedChanged();
    void isNetworkControlSetupPromptDismissedChanged();
    void isStartingTrafficControlChanged();
    void periodChanged();
    void applicationsChanged();
    void trafficTotalsChanged();
    void trafficByApplicationChanged();
    void isTrafficUsageLoadingChanged();
    void trafficUsageErrorChanged();
    void trafficHeaderModeChanged();
    void availableApplicationsChanged();
    void filterEnforcementChanged();
    // The network filter service's state changed: views showing it or a text made from it redraw.
    void filterServiceStateChanged();
    // The outcome of the current publication came in (a publication a newer one overtook tells none).
    void rulePublicationFinished(bool accepted);

private:
    struct GroupedTotals {
        TrafficTotalsByIdentifier totals;
        std::int64_t inbound = 0;
        std::int64_t outbound = 0;
    };
    struct DeferredTrafficRefresh {
        TrafficTotalsByIdentifier totalsByIdentifier;
        TrafficTotalsByIdentifier activationBaseline;
        std::int64_t generation = 0;
    };

    void persistFilterEnabled();
    void applicationHistoryDidChange();
    void networkFilterServiceDidChange();
    void publishAfterChange();
    void handleTrafficUsage(std::optional<TrafficTotalsByIdentifier> totals, std::int64_t generation,
                            const TrafficUsageRequest& request);
    void handleTrafficSessionStart(std::optional<TrafficTotalsByIdentifier> totals, double start);
    void saveActiveTrafficSession(const std::optional<TrafficSessionAnchor>& anchor);
    std::unordered_map<std::string, std::string> rowsShowingTheirFilterIdentity() const;
    GroupedTotals regroupedTotals(const TrafficTotalsByIdentifier& totals, const TrafficTotalsByIdentifier& baseline,
                                  const std::unordered_map<std::string, std::string>& rowsByFilterIdentity);
    std::optional<bool> foldObservedRule(const std::string& observed, const std::string& display);
    // A service group or category the app's own tables know (a built-in row or a presentation).
    bool isKnownGroup(const std::string& identifier) const;
    // An identifier that may be a row and a rule key: no marker of the rule set, no group the app does not
    // know.
    bool mayBeRow(const std::string& identifier) const;
    std::optional<bool> storedRule(const std::string& identifier) const;
    void storeRule(const std::string& identifier, bool allowed);
    MonitoredApplications refreshedByHistory(MonitoredApplications rows) const;
    void confirmUninstalledApplication();
    void appendStoredDecisionRows();
    // The store refused a write of `key`: what is stored is shown, and publication follows it.
    void storedValueRefused(const std::string& key);

    void setApplications(MonitoredApplications rows);
    void setRulePublicationError(OptionalText text);
    void setTrafficUsageError(OptionalText text);
    void setIsStartingTrafficControl(bool starting);
    void setIsTrafficUsageLoading(bool loading);
    void setTrafficTotals(TrafficByteTotals totals);
    void setTrafficByApplication(TrafficTotalsByIdentifier totals);

    app::Settings& settings_;
    Environment environment;
    std::unique_ptr<ApplicationHistory> applicationHistory_;
    std::unique_ptr<NetworkFilterService> networkFilterService_;
    std::unique_ptr<AutomationController> automation_;
    MonitoredApplications baselineApplications_;

    // All below: GUI thread.
    OptionalText rulePublicationError_;
    bool filterEnabled_ = false;
    bool isNetworkControlSetupStarted_ = false;
    bool isNetworkControlSetupPromptDismissed_ = false;
    bool isStartingTrafficControl_ = false;
    TrafficPeriod period_ = TrafficPeriod::today;
    MonitoredApplications applications_;
    TrafficByteTotals trafficTotals_;
    TrafficTotalsByIdentifier trafficByApplication_;
    bool isTrafficUsageLoading_ = true;
    OptionalText trafficUsageError_;
    TrafficHeaderMode trafficHeaderMode_ = TrafficHeaderMode::total;
    DiscoveredApplications availableApplications_;
    FilterEnforcement filterEnforcement_;
    // The filter configuration was turned off from outside: publications do not save it again.
    bool filterConfigurationHeldOff = false;

    bool automationPausesAllTraffic_ = false;
    bool trafficRefreshInProgress = false;
    std::int64_t trafficPresentationGeneration_ = 0;
    bool isTrafficPresentationUpdatesSuspended_ = false;
    std::optional<DeferredTrafficRefresh> deferredTrafficRefresh;
    OptionalText deferredTrafficError;
    bool deferredApplicationMetadataRefresh = false;
    std::optional<TrafficSessionAnchor> activeTrafficSession_;
    bool hasPublishedBlockedIdentifiers_ = false;
    std::vector<std::string> lastPublishedBlockedIdentifiers_;
    Uuid rulePublicationRevision_ = Uuid::random();
    // Raised when traffic control is turned off, so that an answer to an earlier session start no
    // longer turns it on.
    std::uint64_t sessionStartGeneration = 0;
};

} // namespace halvern
