/*
 * Fixed names for the helper's services, its logging and its peers, and the code-signing
 * requirement strings built from them, all derived from one team identifier.
 */
#pragma once

#include <string>
#include <string_view>

// The helper's two services, what their peers must be signed as, and their selectors.
namespace halvern::trafficbridge {

inline constexpr std::string_view signingTeamIdentifier = "Q4MZ8KT1VR";
inline constexpr std::string_view ledgerServiceName = "group.com.tovesmark.halvern.trafficbridge";
// Appended to the ledger service's name to form the rules service's name.
inline constexpr std::string_view rulesServiceSuffix = ".rules";
inline constexpr std::string_view applicationIdentifier = "com.tovesmark.halvern";
inline constexpr std::string_view helperIdentifier = "com.tovesmark.halvern.trafficbridge";

// Subsystem and category of the termination thread's log messages.
inline constexpr std::string_view logSubsystem = "com.tovesmark.halvern";
inline constexpr std::string_view logCategory = "traffic-bridge-daemon";

inline std::string rulesServiceName() {
    return std::string(ledgerServiceName) + std::string(rulesServiceSuffix);
}

// Any program of the team.
inline std::string ledgerRequirement() {
    // A code-signing requirement: an Apple-anchored chain whose leaf certificate's organizational
    // unit is the team identifier. The other requirements narrow it by appending an identifier
    // clause.
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(signingTeamIdentifier) +
           "\"";
}

// The application only.
inline std::string rulesRequirement() {
    // Adds the app's identifier, so of the team's programs only the app meets this requirement.
    return ledgerRequirement() + " and identifier \"" + std::string(applicationIdentifier) + "\"";
}

// What the clients require of the helper.
inline std::string helperRequirement() {
    return ledgerRequirement() + " and identifier \"" + std::string(helperIdentifier) + "\"";
}

namespace selectors {
// receive compares incoming selectors against these strings exactly, colons included.
inline constexpr const char* recordLedgerEvents = "recordLedgerEvents:withReply:";
inline constexpr const char* usage = "usageSince:until:withReply:";
inline constexpr const char* networkUsage = "networkUsage:since:until:withReply:";
inline constexpr const char* liveUsage = "liveUsageSince:until:withReply:";
inline constexpr const char* trafficDetails = "trafficDetails:since:until:withReply:";
inline constexpr const char* resetLedger = "resetLedgerWithReply:";
inline constexpr const char* readBlockedRules = "readBlockedRulesWithReply:";
inline constexpr const char* publishBlockedRules = "publishBlockedRules:withReply:";
inline constexpr const char* clearDomainHistory = "clearDomainHistoryWithReply:";
} // namespace selectors

} // namespace halvern::trafficbridge
