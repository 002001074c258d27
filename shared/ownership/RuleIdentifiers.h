#pragma once

#include <string_view>

// Reserved identifiers of the published rule set, understood by the application and the filter.
namespace halvern::rules {

// Every identity is blocked.
inline constexpr std::string_view allTrafficPause = "com.tovesmark.halvern.all-traffic-pause";
// Deny-unknown mode: an identity is blocked unless the set holds the exception for its rule identifier.
inline constexpr std::string_view denyUnknown = "com.tovesmark.halvern.deny-unknown";
// The exception of deny-unknown mode is this prefix followed directly by a rule identifier.
inline constexpr std::string_view allowPrefix = "halvern.allow:";
// Blocks the two system group keys below.
inline constexpr std::string_view systemUnattributed = "com.tovesmark.halvern.system-unattributed";

// The system group keys.
inline constexpr std::string_view systemServices = "com.tovesmark.halvern.system.services";
inline constexpr std::string_view systemUnidentified = "com.tovesmark.halvern.system.unidentified";

// Prefixes of the synthetic service groups and vendor categories.
inline constexpr std::string_view systemGroupPrefix = "com.tovesmark.halvern.system.";
inline constexpr std::string_view categoryPrefix = "com.tovesmark.halvern.category.";

// An identifier with a meaning of its own in a published list: never the identity of an application, so
// never a row or a rule key, and never published for one.
constexpr bool isReservedRuleIdentifier(std::string_view identifier) {
    return identifier == allTrafficPause || identifier == denyUnknown || identifier == systemUnattributed ||
           identifier.starts_with(allowPrefix);
}

// An identifier in the namespace of the synthetic groups and categories, which only the app's own tables
// give out.
constexpr bool isSyntheticGroupIdentifier(std::string_view identifier) {
    return identifier.starts_with(systemGroupPrefix) || identifier.starts_with(categoryPrefix);
}

// Whether an identifier is one of the rule set's own markers or group keys, which no program may be known by:
// traffic filed under one would let blocking its row publish the marker.
constexpr bool isReserved(std::string_view identifier) {
    return isReservedRuleIdentifier(identifier) || isSyntheticGroupIdentifier(identifier);
}

} // namespace halvern::rules
