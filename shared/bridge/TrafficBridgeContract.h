#pragma once

#include "platform/xpc/Interface.h"
#include "foundation/ProductIdentifiers.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The traffic bridge helper's two services: their names, what each end must be signed as, and the calls
// each service answers. The helper, the extension, the app and the project's tools all speak it.
namespace halvern::trafficbridge {

inline constexpr std::string_view signingTeamIdentifier = identifiers::team;
inline constexpr std::string_view ledgerServiceName = "group.com.tovesmark.halvern.trafficbridge";
inline constexpr std::string_view rulesServiceSuffix = ".rules";
inline constexpr std::string_view applicationIdentifier = identifiers::application;
inline constexpr std::string_view helperIdentifier = identifiers::helper;

inline constexpr std::string_view logSubsystem = "com.tovesmark.halvern";
inline constexpr std::string_view logCategory = "traffic-bridge-daemon";

// The ledger service answers every program of the team; the rules service the application alone.
enum class Service { ledger, rules };

inline std::string rulesServiceName() {
    return std::string(ledgerServiceName) + std::string(rulesServiceSuffix);
}

inline std::string serviceName(Service service) {
    return service == Service::rules ? rulesServiceName() : std::string(ledgerServiceName);
}

// Any program of the team.
inline std::string ledgerRequirement() {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(signingTeamIdentifier) +
           "\"";
}

// The application only.
inline std::string rulesRequirement() {
    return ledgerRequirement() + " and identifier \"" + std::string(applicationIdentifier) + "\"";
}

// What the clients require of the helper.
inline std::string helperRequirement() {
    return ledgerRequirement() + " and identifier \"" + std::string(helperIdentifier) + "\"";
}

namespace selectors {
inline constexpr const char* recordLedgerEvents = "recordLedgerEvents:withReply:";
inline constexpr const char* usage = "usageSince:until:withReply:";
inline constexpr const char* networkUsage = "networkUsage:since:until:withReply:";
inline constexpr const char* liveUsage = "liveUsageSince:until:withReply:";
inline constexpr const char* trafficDetails = "trafficDetails:since:until:withReply:";
inline constexpr const char* resetLedger = "resetLedgerWithReply:";
inline constexpr const char* readBlockedRules = "readBlockedRulesWithReply:";
// The rule poll that names the served revision it holds (a text; empty names none): answered YES when that is
// the revision served now, otherwise as readBlockedRules is.
inline constexpr const char* readBlockedRulesUnlessRevision = "readBlockedRulesUnlessRevision:withReply:";
inline constexpr const char* publishBlockedRules = "publishBlockedRules:withReply:";
inline constexpr const char* clearDomainHistory = "clearDomainHistoryWithReply:";
// The filter configuration, which only root may write on an installation: the app's saves go through the helper.
inline constexpr const char* saveFilterConfiguration = "saveFilterConfiguration:withReply:";
} // namespace selectors

// The calls of each service with their argument kinds.
xpc::Interface ledgerInterface();
xpc::Interface rulesInterface();
xpc::Interface interface(Service service);
// The argument kinds of a call of either service; none for a selector neither declares.
std::optional<std::vector<xpc::ValueKind>> argumentKinds(const std::string& selector);

} // namespace halvern::trafficbridge
