#include "app/coordination/coordinator/FirewallCoordinator.h"

#include "app/coordination/coordinator/CoordinatorNeighbours.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/catalogue/ApplicationHistory.h"
#include "app/localization/L10n.h"
#include "app/platform/settings/Settings.h"
#include "platform/dispatch/Clock.h"

#include <QPointer>

#include <algorithm>

namespace halvern {

namespace {

// The history counts its dates from 1 January 2001.
constexpr double referenceDateOffset = 978'307'200;

} // namespace

FirewallCoordinator::FirewallCoordinator(app::Settings& settings, Environment environment, QObject* parent)
    : QObject(parent), settings_(settings), environment(std::move(environment)) {
    // 1. The owned services.
    applicationHistory_ = std::make_unique<ApplicationHistory>(
        settings_.store(), *this->environment.catalog, *this->environment.workspace, *this->environment.icons,
        this->environment.observeWorkspace, this->environment.iconDirectory);
    networkFilterService_ = makeNetworkFilterService(this->environment);

    // 2 to 4. Traffic control and the setup flags.
    filterEnabled_ = settings_.boolean(filterEnabledKey).value_or(false);
    isNetworkControlSetupStarted_ =
        settings_.boolean(setupStartedKey).has_value() || settings_.object(filterEnabledKey).has_value();
    isNetworkControlSetupPromptDismissed_ = settings_.boolean(setupPromptDismissedKey).value_or(false);

    // 5. The running session, only while traffic control is on. With control off the stored session has
    // ended (the recovery launch stores control as off and nothing else): kept, it would come back as the
    // session of a later run and count its traffic from long ago.
    if (filterEnabled_) {
        if (const auto data = settings_.data(activeTrafficSessionKey)) {
            activeTrafficSession_ =
                TrafficSessionAnchor::decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        }
    } else if (settings_.object(activeTrafficSessionKey)) {
        settings_.remove(activeTrafficSessionKey);
    }

    // 6, 7. The built-in rows, then the migrations of stored rule keys, which read them.
    baselineApplications_ = builtInBaseline(*this->environment.catalog);
    migrateRuleKeys(settings_, baselineApplications_);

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
            rows.push_back(observedRow(*this->environment.catalog, id, 0, settings_));
        }
    }
    MonitoredApplications added;
    for (auto row : addedApplicationRows(settings_)) {
        row.isAllowed = storedRule(row.id).value_or(newAllowed);
        added.push_back(std::move(row));
    }
    applications_ = mergeAdded(std::move(rows), std::move(added));
    appendStoredDecisionRows();

    // 11, 12. The confirmation of a removed application, then the history's presentation.
    confirmUninstalledApplication();
    applications_ = refreshedByHistory(std::move(applications_));

    // A decision the store refused is not shown as made: the row or the switch takes what is stored.
    connect(&settings_, &app::Settings::writeFailed, this, &FirewallCoordinator::storedValueRefused);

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
                                                 : std::make_unique<AutomationController>(*this, settings_);
    }
    return *automation_;
}

// ---- Published state ----

namespace {

// Writes a published value; whether it changed, so that its signal is sent only then.
template <typename Value>
bool assign(Value& field, Value value) {
    if (field == value) {
        return false;
    }
    field = std::move(value);
    return true;
}

} // namespace

void FirewallCoordinator::setFilterEnabled(bool enabled) {
    if (assign(filterEnabled_, enabled)) {
        Q_EMIT filterEnabledChanged(enabled);
    }
    persistFilterEnabled();
    // This Session shows a running session only. Left in place when control goes off by any way (the
    // user, a profile, the filter turned off from outside), it would show today's traffic under the
    // session's name, as if the session had grown without traffic.
    if (!enabled && period_ == TrafficPeriod::session) {
        setPeriod(TrafficPeriod::today);
    }
}

void FirewallCoordinator::setNetworkControlSetupPromptDismissed(bool dismissed) {
    if (assign(isNetworkControlSetupPromptDismissed_, dismissed)) {
        Q_EMIT isNetworkControlSetupPromptDismissedChanged();
    }
}

void FirewallCoordinator::setPeriod(TrafficPeriod period) {
    const TrafficPeriod previous = period_;
    if (assign(period_, period)) {
        Q_EMIT periodChanged();
    }
    selectPeriod(previous);
}

void FirewallCoordinator::setTrafficHeaderMode(TrafficHeaderMode mode) {
    if (assign(trafficHeaderMode_, mode)) {
        Q_EMIT trafficHeaderModeChanged();
    }
}

void FirewallCoordinator::setApplications(MonitoredApplications rows) {
    if (assign(applications_, std::move(rows))) {
        Q_EMIT applicationsChanged();
    }
}

void FirewallCoordinator::setRulePublicationError(OptionalText text) {
    if (assign(rulePublicationError_, std::move(text))) {
        Q_EMIT rulePublicationErrorChanged();
    }
}

void FirewallCoordinator::setTrafficUsageError(OptionalText text) {
    if (assign(trafficUsageError_, std::move(text))) {
        Q_EMIT trafficUsageErrorChanged();
    }
}

void FirewallCoordinator::setIsStartingTrafficControl(bool starting) {
    if (assign(isStartingTrafficControl_, starting)) {
        Q_EMIT isStartingTrafficControlChanged();
    }
}

void FirewallCoordinator::setIsTrafficUsageLoading(bool loading) {
    if (assign(isTrafficUsageLoading_, loading)) {
        Q_EMIT isTrafficUsageLoadingChanged();
    }
}

void FirewallCoordinator::setTrafficTotals(TrafficByteTotals totals) {
    if (assign(trafficTotals_, totals)) {
        Q_EMIT trafficTotalsChanged();
    }
}

void FirewallCoordinator::setTrafficByApplication(TrafficTotalsByIdentifier totals) {
    if (assign(trafficByApplication_, std::move(totals))) {
        Q_EMIT trafficByApplicationChanged();
    }
}

void FirewallCoordinator::setFilterEnforcement(const FilterEnforcement& enforcement) {
    const bool turnedOffOutside = filterEnforcement_.filterConfigured && enforcement.checked && !enforcement.filterConfigured;
    if (!assign(filterEnforcement_, enforcement)) {
        return;
    }
    Q_EMIT filterEnforcementChanged();
    if (turnedOffOutside && isNetworkControlSetupStarted_) {
        // The app never saves the configuration off: someone else turned the filter off, as the recovery
        // launch does, which stores traffic control as off too. The panel says so, and publishing does not
        // turn the filter on again behind the user's back.
        filterConfigurationHeldOff = true;
        if (filterEnabled_ || isStartingTrafficControl_) {
            ++sessionStartGeneration;
            setIsStartingTrafficControl(false);
            activeTrafficSession_.reset();
            saveActiveTrafficSession(std::nullopt);
            setFilterEnabled(false);
        }
    }
}

std::optional<std::string> FirewallCoordinator::enforcementWarning() const {
    // A refusal is told before set-up too: set-up cannot mend it, and the user has to.
    if (filterEnforcement_.refusal) {
        return filterEnforcement_.refusal->warning();
    }
    if (!isNetworkControlSetupStarted_ || filterEnforcement_.isEnforced()) {
        return std::nullopt;
    }
    return filterEnforcement_.warning();
}

// ---- Creation helpers and callbacks ----

void FirewallCoordinator::appendStoredDecisionRows() {
    // A decision stored for an application that has no row yet (one seen only in traffic, in an earlier run)
    // holds from the first publication of this run, not only once the application sends again: it gets
    // its row now. Decisions equal to the default publish nothing and make no row.
    const bool newAllowed = newApplicationsAllowed();
    const std::string prefix = rulePrefix;
    MonitoredApplications stored;
    for (const auto& [key, value] : settings_.dictionaryRepresentation()) {
        if (!key.starts_with(prefix) || value.boolean() == nullptr || *value.boolean() == newAllowed) {
            continue;
        }
        const std::string identifier = key.substr(prefix.size());
        const bool isRow = std::any_of(applications_.begin(), applications_.end(),
                                       [&](const MonitoredApplication& row) { return row.id == identifier; });
        if (isRow || !mayBeRow(identifier) || displayIdentifierMapping(identifier) != identifier) {
            continue;
        }
        stored.push_back(observedRow(*environment.catalog, identifier, 0, settings_));
    }
    for (auto& row : stored) {
        applications_.push_back(std::move(row));
    }
}

void FirewallCoordinator::storedValueRefused(const std::string& key) {
    const std::string prefix = rulePrefix;
    if (key == filterEnabledKey) {
        if (assign(filterEnabled_, settings_.boolean(filterEnabledKey).value_or(false))) {
            Q_EMIT filterEnabledChanged(filterEnabled_);
        }
    } else if (key.starts_with(prefix)) {
        const std::string identifier = key.substr(prefix.size());
        MonitoredApplications rows = applications_;
        const bool allowed = storedRule(identifier).value_or(newApplicationsAllowed());
        for (auto& row : rows) {
            if (row.id == identifier) {
                row.isAllowed = allowed;
            }
        }
        setApplications(std::move(rows));
    } else {
        return;
    }
    setRulePublicationError(L10n::text("The change was not saved: the settings service did not take it."));
    publishAfterChange();
}

bool FirewallCoordinator::isKnownGroup(const std::string& identifier) const {
    return servicePresentation(identifier).has_value() ||
           std::any_of(baselineApplications_.begin(), baselineApplications_.end(),
                       [&](const MonitoredApplication& row) { return row.id == identifier; });
}

bool FirewallCoordinator::mayBeRow(const std::string& identifier) const {
    return !identifier.empty() && !rules::isReservedRuleIdentifier(identifier) &&
           (!rules::isSyntheticGroupIdentifier(identifier) || isKnownGroup(identifier));
}

std::optional<bool> FirewallCoordinator::storedRule(const std::string& identifier) const {
    return settings_.boolean(rulePrefix + identifier);
}

void FirewallCoordinator::storeRule(const std::string& identifier, bool allowed) {
    settings_.set(rulePrefix + identifier, allowed);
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
        if (settings_.boolean(key).value_or(false)) {
            return;
        }
        if (!environment.catalog->resolve(identifier)) {
            applicationHistory_->markConfirmedAbsent(identifier, row.name, dispatch::wallNow() - referenceDateOffset);
        }
        settings_.set(key, true);
        return;
    }
}

void FirewallCoordinator::persistFilterEnabled() {
    settings_.set(filterEnabledKey, filterEnabled_);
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
    filterConfigurationHeldOff = false;
    if (assign(isNetworkControlSetupStarted_, true)) {
        Q_EMIT isNetworkControlSetupStartedChanged();
    }
    setNetworkControlSetupPromptDismissed(true);
    settings_.set(setupStartedKey, true);
    settings_.set(setupPromptDismissedKey, true);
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
    if (filterEnforcement_.refusal) {
        return filterEnforcement_.refusal->warning();
    }
    if (!isNetworkControlSetupStarted_) {
        return L10n::text("Требуется настройка macOS");
    }
    if (const auto warning = enforcementWarning()) {
        return *warning;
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
