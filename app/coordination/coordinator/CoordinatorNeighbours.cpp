#include "app/coordination/coordinator/CoordinatorNeighbours.h"

#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/coordination/built-in/BuiltInCatalogue.h"
#include "app/coordination/built-in/StoredApplication.h"
#include "app/coordination/built-in/SystemServiceGrouping.h"
#include "app/coordination/filter-service/NetworkFilterService.h"
#include "app/coordination/helper-installation/TrafficBridgeInstallation.h"
#include "app/coordination/migrations/RuleKeyMigrations.h"

namespace halvern {

MonitoredApplications builtInBaseline(const ApplicationCatalog& catalog) {
    return baselineEntries(baselineApplications(catalog));
}

void migrateRuleKeys(defaults::Defaults& defaults, const MonitoredApplications& baseline) {
    runRuleKeyMigrations(defaults, baseline);
}

MonitoredApplication observedRow(const ApplicationCatalog& catalog, const std::string& identifier, std::int64_t bytes,
                                 const defaults::Defaults& defaults) {
    return observedApplicationEntry(catalog, identifier, bytes, defaults);
}

MonitoredApplications addedApplicationRows(const defaults::Defaults& defaults) {
    MonitoredApplications rows;
    for (const auto& stored : loadAddedApplications(defaults)) {
        rows.push_back(stored.monitoredApplication());
    }
    return rows;
}

MonitoredApplications mergeAdded(MonitoredApplications rows, MonitoredApplications added) {
    return mergeAddedApplications(std::move(rows), added);
}

bool storeAddedRows(defaults::Defaults& defaults, const MonitoredApplications& rows) {
    std::vector<StoredApplication> stored;
    stored.reserve(rows.size());
    for (const auto& row : rows) {
        stored.push_back(storedApplication(row));
    }
    return storeAddedApplications(defaults, stored);
}

std::vector<std::string> coveredRuleIdentifiers(const std::string& identifier) {
    return coveredIdentifiers(identifier);
}

std::vector<std::string> serviceGroupMembers(const std::string& identifier) {
    return systemServiceMembers(identifier);
}

std::string governingRuleIdentifier(const std::string& identifier) {
    return canonicalRuleIdentifier(identifier);
}

std::optional<ServicePresentation> servicePresentation(const std::string& identifier) {
    auto presentation = observedSystemServicePresentation(identifier);
    if (!presentation) {
        return std::nullopt;
    }
    return ServicePresentation{std::move(presentation->name), std::move(presentation->symbol),
                               std::move(presentation->tint), std::move(presentation->iconPath)};
}

std::unique_ptr<NetworkFilterService> makeNetworkFilterService(const FirewallCoordinator::Environment&) {
    return std::make_unique<NetworkFilterService>();
}

void setNetworkFilterStateObserver(NetworkFilterService& service, std::function<void()> observer) {
    service.onStateChange = std::move(observer);
}

void applyFilterConfiguration(NetworkFilterService& service, bool filterEnabled) {
    service.apply(filterEnabled);
}

bool networkFilterAwaitsApproval(const NetworkFilterService& service) {
    return service.state().kind() == NetworkFilterService::State::Kind::awaitingUserApproval;
}

std::optional<std::string> networkFilterStatusText(const NetworkFilterService& service) {
    if (service.state().kind() == NetworkFilterService::State::Kind::inactive) {
        return std::nullopt;
    }
    return service.state().statusText();
}

TrafficBridgeOperations TrafficBridgeOperations::standard() {
    TrafficBridgeOperations operations;
    operations.requestTrafficUsage = [](double since, double until, UsageCompletion completion) {
        halvern::requestTrafficUsage(since, until, std::move(completion));
    };
    operations.resetTrafficLedger = [](std::function<void(bool)> completion) {
        halvern::resetTrafficLedger(std::move(completion));
    };
    operations.publishBlockedIdentifiers = [](std::vector<std::string> identifiers,
                                              std::function<void(bool)> completion, int furtherAttempts) {
        halvern::publishBlockedIdentifiers(std::move(identifiers), std::move(completion), furtherAttempts);
    };
    operations.latestTrafficSourceIdentifiers = [] {
        std::vector<std::string> identifiers;
        for (const auto& source : latestTrafficSources()) {
            identifiers.push_back(source.bundleIdentifier);
        }
        return identifiers;
    };
    operations.registerTrafficBridgeHelper = [](bool openSettingsOnFailure) {
        halvern::registerTrafficBridgeHelper(openSettingsOnFailure);
    };
    operations.helperRequiresApproval = [] {
        return trafficBridgeServiceStatus() == launch::ServiceStatus::requiresApproval;
    };
    return operations;
}

} // namespace halvern
