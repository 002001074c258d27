#include "app/coordination/coordinator/FirewallCoordinator.h"

#include "app/coordination/coordinator/CoordinatorNeighbours.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/catalogue/ApplicationHistory.h"
#include "app/localization/L10n.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"

#include <QPointer>

#include <algorithm>

namespace halvern {

namespace {

// The history counts its dates from 1 January 2001.
constexpr double referenceDateOffset = 978'307'200;

} // namespace

FirewallCoordinator::FirewallCoordinator(std::shared_ptr<defaults::Defaults> defaults, Environment environment,
                                         QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), environment(std::move(environment)) {
    // 1. The owned services.
    applicationHistory_ = std::make_unique<ApplicationHistory>(
        defaults_, *this->environment.catalog, *this->environment.workspace, *this->environment.icons,
        this->environment.observeWorkspace, this->environment.iconDirectory);
    networkFilterService_ = makeNetworkFilterService(this->environment);

    // 2 to 4. Traffic control and the setup flags.
    filterEnabled_ = defaults_->boolean(filterEnabledKey).value_or(false);
    isNetworkControlSetupStarted_ =
        defaults_->boolean(setupStartedKey).has_value() || defaults_->object(filterEnabledKey).has_value();
    isNetworkControlSetupPromptDismissed_ = defaults_->boolean(setupPromptDismissedKey).value_or(false);

    // 5. The running session, only while traffic control is on.
    if (filterEnabled_) {
        if (const auto data = defaults_->data(activeTrafficSessionKey)) {
            activeTrafficSession_ =
                TrafficSessionAnchor::decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        }
    }

    // 6, 7. The built-in rows, then the migrations of stored rule keys, which read them.
    baselineApplications_ = builtInBaseline(*this->environment.catalog);
    migrateRuleKeys(*defaults_, baselineApplications_);

    // 8 to 10. The rows with their stored decisions, the two pseudo rows and the added applications.
    const bool newAllowed = newApplicationsAllowed();
    MonitoredApplications rows;
    rows.reserve(baselineApplications_.size() + 2);
    for (auto row : baselineApplications_) {
        row.isAllowed = storedRule(row.id).value_or(newAllowed);
        rows.push_back(std::move(row));
    }
    for (const auto identifier : {rules::systemServices, rules::systemUnidentified}) {
        const std::string id(identifier);
        if (std::none_of(rows.begin(), rows.end(), [&](const auto& row) { return row.id == id; })) {
            rows.push_back(observedRow(*this->environment.catalog, id, 0, *defaults_));
        }
    }
    MonitoredApplications added;
    for (auto row : addedApplicationRows(*defaults_)) {
        row.isAllowed = storedRule(row.id).value_or(newAllowed);
        added.push_back(std::move(row));
    }
    applications_ = mergeAdded(std::move(rows), std::move(added));

    // 11, 12. The confirmation of a removed application, then the history's presentation.
    confirmUninstalledApplication();
    applications_ = refreshedByHistory(std::move(applications_));

    // 13. History changes, holding the coordinator weakly.
    applicationHistory_->onChange = [guard = QPointer<FirewallCoordinator>(this)] {
        if (guard) {
            guard->applicationHistoryDidChange();
        }
    };

    // 14 to 18.
    if (isNetworkControlSetupStarted_ && this->environment.bridge.registerTrafficBridgeHelper) {
        this->environment.bridge.registerTrafficBridgeHelper(false);
    }
    this->environment.catalog->publishUniversalCatalog();
    refreshTraffic();
    setNetworkFilterStateObserver(*networkFilterService_, [guard = QPointer<FirewallCoordinator>(this)] {
        if (guard) {
            guard->networkFilterServiceDidChange();
        }
    });
    publishAfterChange();
}

FirewallCoordinator::~FirewallCoordinator() {
    if (applicationHistory_) {
        applicationHistory_->onChange = nullptr;
    }
    if (networkFilterService_) {
        setNetworkFilterStateObserver(*networkFilterService_, nullptr);
    }
}

AutomationController& FirewallCoordinator::automation() {
    if (!automation_) {
        automation_ = environment.makeAutomation ? environment.makeAutomation(*this)
                                                 : std::make_unique<AutomationController>(this, defaults_);
    }
    return *automation_;
}

// ---- Published state ----

void FirewallCoordinator::setFilterEnabled(bool enabled) {
    filterEnabled_ = enabled;
    Q_EMIT filterEnabledChanged(enabled);
    persistFilterEnabled();
}

void FirewallCoordinator::setNetworkControlSetupPromptDismissed(bool dismissed) {
    isNetworkControlSetupPromptDismissed_ = dismissed;
    Q_EMIT isNetworkControlSetupPromptDismissedChanged();
}

void FirewallCoordinator::setPeriod(TrafficPeriod period) {
    const TrafficPeriod previous = period_;
    period_ = period;
    Q_EMIT periodChanged();
    selectPeriod(previous);
}

void FirewallCoordinator::setTrafficHeaderMode(TrafficHeaderMode mode) {
    trafficHeaderMode_ = mode;
    Q_EMIT trafficHeaderModeChanged();
}

void FirewallCoordinator::setApplications(MonitoredApplications rows) {
    applications_ = std::move(rows);
    Q_EMIT applicationsChanged();
}

void FirewallCoordinator::setRulePublicationError(OptionalText text) {
    rulePublicationError_ = std::move(text);
    Q_EMIT rulePublicationErrorChanged();
}

void FirewallCoordinator::setTrafficUsageError(OptionalText text) {
    trafficUsageError_ = std::move(text);
    Q_EMIT trafficUsageErrorChanged();
}

void FirewallCoordinator::setIsStartingTrafficControl(bool starting) {
    isStartingTrafficControl_ = starting;
    Q_EMIT isStartingTrafficControlChanged();
}

void FirewallCoordinator::setIsTrafficUsageLoading(bool loading) {
    isTrafficUsageLoading_ = loading;
    Q_EMIT isTrafficUsageLoadingChanged();
}

void FirewallCoordinator::setTrafficTotals(TrafficByteTotals totals) {
    trafficTotals_ = totals;
    Q_EMIT trafficTotalsChanged();
}

void FirewallCoordinator::setTrafficByApplication(TrafficTotalsByIdentifier totals) {
    trafficByApplication_ = std::move(totals);
    Q_EMIT trafficByApplicationChanged();
}

// ---- Creation helpers and callbacks ----

std::optional<bool> FirewallCoordinator::storedRule(const std::string& identifier) const {
    return defaults_->boolean(rulePrefix + identifier);
}

void FirewallCoordinator::storeRule(const std::string& identifier, bool allowed) {
    defaults_->set(defaults::Value(allowed), rulePrefix + identifier);
}

MonitoredApplications FirewallCoordinator::refreshedByHistory(MonitoredApplications rows) const {
    return applicationHistory_->refresh(std::move(rows), dispatch::wallNow() - referenceDateOffset);
}

void FirewallCoordinator::confirmUninstalledApplication() {
    const auto& arguments = environment.launchArguments;
    const auto flag = std::find(arguments.begin(), arguments.end(), "--confirm-uninstalled-app");
    if (flag == arguments.end() || std::next(flag) == arguments.end()) {
        return;
    }
    const std::string& identifier = *std::next(flag);
    for (const auto& row : applications_) {
        if (row.id != identifier || row.iconKind != ApplicationIconKind::application) {
            continue;
        }
        const std::string key = confirmedAbsentImportPrefix + identifier;
        if (defaults_->boolean(key).value_or(false)) {
            return;
        }
        if (!environment.catalog->resolve(identifier)) {
            applicationHistory_->markConfirmedAbsent(identifier, row.name, dispatch::wallNow() - referenceDateOffset);
        }
        defaults_->set(defaults::Value(true), key);
        return;
    }
}

void FirewallCoordinator::persistFilterEnabled() {
    // A switch the store did not take is not shown as made: the state (and the publication) follow what is
    // stored.
    if (!defaults_->set(defaults::Value(filterEnabled_), filterEnabledKey)) {
        const bool stored = defaults_->boolean(filterEnabledKey).value_or(false);
        if (stored != filterEnabled_) {
            filterEnabled_ = stored;
            Q_EMIT filterEnabledChanged(stored);
        }
    }
    publishAfterChange();
}

void FirewallCoordinator::applicationHistoryDidChange() {
    if (isTrafficPresentationUpdatesSuspended_) {
        deferredApplicationMetadataRefresh = true;
        return;
    }
    setApplications(refreshedByHistory(applications_));
}

void FirewallCoordinator::networkFilterServiceDidChange() {
    Q_EMIT filterServiceStateChanged();
}

// ---- Network-control setup ----

void FirewallCoordinator::startNetworkControlSetup() {
    isNetworkControlSetupStarted_ = true;
    Q_EMIT isNetworkControlSetupStartedChanged();
    setNetworkControlSetupPromptDismissed(true);
    defaults_->set(defaults::Value(true), setupStartedKey);
    defaults_->set(defaults::Value(true), setupPromptDismissedKey);
    if (environment.bridge.registerTrafficBridgeHelper) {
        environment.bridge.registerTrafficBridgeHelper(true);
    }
    publishRulesAndConfigureFilter();
}

std::string FirewallCoordinator::networkControlSetupActionTitle() const {
    if (!isNetworkControlSetupStarted_) {
        return L10n::text("Set Up Halvern");
    }
    const bool helperWaits = environment.bridge.helperRequiresApproval && environment.bridge.helperRequiresApproval();
    if (networkFilterAwaitsApproval(*networkFilterService_) || helperWaits) {
        return L10n::text("Open System Settings");
    }
    return L10n::text("Try Again");
}

std::string FirewallCoordinator::accountingStatusText() const {
    if (!isNetworkControlSetupStarted_) {
        return L10n::text("Требуется настройка macOS");
    }
    if (environment.bridge.helperRequiresApproval && environment.bridge.helperRequiresApproval()) {
        return L10n::text("Нужно разрешение в настройках macOS");
    }
    if (const auto status = networkFilterStatusText(*networkFilterService_)) {
        return *status;
    }
    return L10n::text("Системный учёт готов к первому включению");
}

} // namespace halvern
