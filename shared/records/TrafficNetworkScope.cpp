/*
 * Converts network scopes to and from their lowercase text names.
 */
#include "shared/records/TrafficNetworkScope.h"

namespace halvern {

std::string_view toText(TrafficNetworkScope scope) {
    switch (scope) {
    case TrafficNetworkScope::internet:
        return "internet";
    case TrafficNetworkScope::local:
        return "local";
    case TrafficNetworkScope::unknown:
        return "unknown";
    }
    // This is reached only for a value outside the three enumerators, such as one cast from an
    // integer.
    return "unknown";
}

std::optional<TrafficNetworkScope> trafficNetworkScopeFromText(std::string_view text) {
    // Matching is exact, so "Local", "lan" or an empty text gives nullopt.
    for (const auto scope : allTrafficNetworkScopes) {
        if (toText(scope) == text) {
            return scope;
        }
    }
    return std::nullopt;
}

} // namespace halvern
