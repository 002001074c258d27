/*
 * Gives the coordinator a small set of free functions over the built-in catalogue, program filing,
 * service grouping, stored applications, rule-key migrations and the network filter service. Most
 * of them forward one call unchanged. Two lookups that the usage refresh repeats, the governing
 * identifier and whether a service has a presentation, are memoised in function-local tables.
 * TrafficBridgeOperations::of wraps a bridge client in callables that capture it by reference, so
 * the client must outlive the operations returned.
 */
#include "app/coordination/coordinator/CoordinatorNeighbours.h"

#include "app/catalogue/ApplicationCatalog.h"
#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/coordination/built-in/BuiltInCatalogue.h"
#include "app/coordination/built-in/ProgramFiling.h"
#include "app/coordination/built-in/StoredApplication.h"
#include "app/coordination/built-in/SystemServiceGrouping.h"
#include "app/coordination/filter-service/NetworkFilterService.h"
#include "app/coordination/migrations/RuleKeyMigrations.h"

#include <unordered_map>

namespace halvern {

namespace {

// What a fixed table says of an identifier, remembered: the usage refresh asks it of every row and
// every identifier of a reply once a second. GUI thread.
template <typename Value>
class TableMemo {
public:
    // compute runs only on a miss. The returned reference stays valid only until a later get
    // clears the map, and both callers below copy or test it at once.
    template <typename Compute>
    const Value& get(const std::string& identifier, Compute compute) {
        if (const auto found = entries.find(identifier); found != entries.end()) {
            return found->second;
        }
        // Observed identifiers come and go; the memo never grows past a bound.
        if (entries.size() >= capacity) {
            entries.clear();
        }
        return entries.emplace(identifier, compute()).first->second;
    }

private:
    static constexpr std::size_t capacity = 16'384;
    std::unordered_map<std::string, Value> entries;
};

} // namespace

MonitoredApplications builtInBaseline(const ApplicationCatalog& catalog) {
    return baselineEntries(baselineApplications(catalog));
}

void migrateRuleKeys(app::Settings& settings, const MonitoredApplications& baseline) {
    runRuleKeyMigrations(settings, baseline);
}

MonitoredApplication observedRow(const ApplicationCatalog& catalog, const std::string& identifier, std::int64_t bytes,
                                 const app::Settings& settings) {
    return observedApplicationEntry(catalog, identifier, bytes, settings);
}

MonitoredApplications addedApplicationRows(const app::Settings& settings) {
    MonitoredApplications rows;
    for (const auto& stored : loadAddedApplications(settings)) {
        rows.push_back(stored.monitoredApplication());
    }
    return rows;
}

MonitoredApplications mergeAdded(MonitoredApplications rows, MonitoredApplications added) {
    return mergeAddedApplications(std::move(rows), added);
}

bool storeAddedRows(app::Settings& settings, const MonitoredApplications& rows) {
    std::vector<StoredApplication> stored;
    stored.reserve(rows.size());
    for (const auto& row : rows) {
        stored.push_back(storedApplication(row));
    }
    return storeAddedApplications(settings, stored);
}

std::vector<std::string> coveredRuleIdentifiers(const std::string& identifier) {
    return coveredIdentifiers(identifier);
}

std::vector<std::string> serviceGroupMembers(const std::string& identifier) {
    return systemServiceMembers(identifier);
}

std::string governingRuleIdentifier(const std::string& identifier) {
    // One function-local memo serves every caller. It has no locking, so it relies on the
    // GUI-thread use its class describes.
    static TableMemo<std::string> memo;
    return memo.get(identifier, [&] { return canonicalRuleIdentifier(identifier); });
}

std::optional<std::string> filedProgramRow(const ApplicationCatalog& catalog, const std::string& identifier) {
    return filedRowIdentifier(catalog, identifier);
}

std::vector<std::string> filedMembers(const ApplicationCatalog& catalog, const std::string& row) {
    return filedMemberIdentifiers(catalog, row);
}

bool isOffered(const MonitoredApplication& row, bool seenInTraffic, std::optional<bool> storedRule,
               bool newApplicationsAllowed) {
    return isOfferedRow(row, seenInTraffic, storedRule, newApplicationsAllowed);
}

std::optional<ServicePresentation> servicePresentation(const std::string& identifier) {
    // Only whether there is one is remembered: its name follows the interface language.
    static TableMemo<bool> presented;
    // An identifier without a presentation returns at once from the memo. Otherwise the
    // presentation is built afresh, so the current interface language applies.
    if (!presented.get(identifier, [&] { return observedSystemServicePresentation(identifier).has_value(); })) {
        return std::nullopt;
    }
    auto presentation = observedSystemServicePresentation(identifier);
    // Checked again because the memo's answer may be older than what the table gives now.
    if (!presentation) {
        return std::nullopt;
    }
    return ServicePresentation{std::move(presentation->name), std::move(presentation->symbol),
                               std::move(presentation->tint), std::move(presentation->iconPath)};
}

std::unique_ptr<NetworkFilterService> makeNetworkFilterService(const FirewallCoordinator::Environment& environment) {
    // A factory in the environment, when set, takes precedence over the default service.
    if (environment.makeNetworkFilterService) {
        return environment.makeNetworkFilterService();
    }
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
    // An inactive filter has no status text to show.
    if (service.state().kind() == NetworkFilterService::State::Kind::inactive) {
        return std::nullopt;
    }
    return service.state().statusText();
}

TrafficBridgeOperations TrafficBridgeOperations::of(TrafficBridgeClient& client) {
    TrafficBridgeOperations operations;
    // Each callable captures the client by reference and forwards its arguments, completions
    // included, unchanged.
    operations.requestTrafficUsage = [&client](double since, double until, UsageCompletion completion) {
        client.requestTrafficUsage(since, until, std::move(completion));
    };
    operations.resetTrafficLedger = [&client](std::function<void(bool)> completion) {
        client.resetTrafficLedger(std::move(completion));
    };
    operations.publishBlockedIdentifiers = [&client](std::vector<std::string> identifiers,
                                                     std::function<void(bool)> completion, int furtherAttempts) {
        client.publishBlockedIdentifiers(std::move(identifiers), std::move(completion), furtherAttempts);
    };
    operations.latestTrafficSourceIdentifiers = [&client] {
        std::vector<std::string> identifiers;
        for (const auto& source : client.latestTrafficSources()) {
            // Only the bundle identifiers of the latest sources are returned, in the client's
            // order.
            identifiers.push_back(source.bundleIdentifier);
        }
        return identifiers;
    };
    return operations;
}

} // namespace halvern
