#pragma once

#include "app/catalogue/MonitoredApplication.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "shared/ownership/RuleIdentifiers.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the coordinator uses of the built-in tables, the rule-key migrations, the network filter
// service and the automation controller, in the coordinator's own terms: the one place that knows
// how those parts spell it.
#include "app/automation/controller/AutomationController.h"
#include "app/coordination/filter-service/NetworkFilterService.h"

namespace halvern {

// The built-in rows with zero bytes.
MonitoredApplications builtInBaseline(const ApplicationCatalog& catalog);
// The one-time and every-launch migrations of stored rule keys, in their order.
void migrateRuleKeys(app::Settings& settings, const MonitoredApplications& baseline);
// The row for an identifier first seen in traffic, with its default decision.
MonitoredApplication observedRow(const ApplicationCatalog& catalog, const std::string& identifier, std::int64_t bytes,
                                 const app::Settings& settings);
// The rows of the applications stored as added by the user, each with the filter identity it was
// stored with.
MonitoredApplications addedApplicationRows(const app::Settings& settings);
// The rows followed by the added ones whose identifiers are not rows yet.
MonitoredApplications mergeAdded(MonitoredApplications rows, MonitoredApplications added);
// Stores these rows as the added applications (identifier, name, path, filter identity); false when
// nothing was stored.
bool storeAddedRows(app::Settings& settings, const MonitoredApplications& rows);

// Rule expansion and grouping.
std::vector<std::string> coveredRuleIdentifiers(const std::string& identifier);
std::vector<std::string> serviceGroupMembers(const std::string& identifier);
std::string governingRuleIdentifier(const std::string& identifier);
// The row a program known by its path is filed under on this platform, when not its own.
std::optional<std::string> filedProgramRow(const ApplicationCatalog& catalog, const std::string& identifier);
// The identifiers a blocked row's rule also names on this platform.
std::vector<std::string> filedMembers(const ApplicationCatalog& catalog, const std::string& row);
// Whether a row is offered where the user picks applications: not a built-in row of another platform's
// application that was not found here, unless seen in traffic or decided by the user.
bool isOffered(const MonitoredApplication& row, bool seenInTraffic, std::optional<bool> storedRule,
               bool newApplicationsAllowed);

// How a service group, pseudo or well-known system identifier is shown.
struct ServicePresentation {
    std::string name;
    std::string symbol;
    std::string tint;
    std::optional<std::string> iconPath;
};
std::optional<ServicePresentation> servicePresentation(const std::string& identifier);

// The network filter service.
std::unique_ptr<NetworkFilterService> makeNetworkFilterService(const FirewallCoordinator::Environment& environment);
void setNetworkFilterStateObserver(NetworkFilterService& service, std::function<void()> observer);
void applyFilterConfiguration(NetworkFilterService& service, bool filterEnabled);
bool networkFilterAwaitsApproval(const NetworkFilterService& service);
// The state's status text; none while the service is inactive.
std::optional<std::string> networkFilterStatusText(const NetworkFilterService& service);

} // namespace halvern
