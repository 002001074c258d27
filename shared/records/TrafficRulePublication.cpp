/*
 * Decides whether a receiver accepts a rule publication. It checks the body size first, then
 * decodes, then tests the history policy and the blocked identifiers, and any failure gives
 * nothing.
 */
#include "shared/records/TrafficRulePublication.h"

#include <algorithm>

namespace halvern {

bool areAcceptableBlockedIdentifiers(const std::vector<std::string>& identifiers) {
    if (identifiers.size() > TrafficRulePublication::maximumIdentifiers) {
        return false;
    }
    // An empty list passes. In an otherwise fine list, one empty identifier or one of 1,025 bytes
    // rejects the whole list.
    return std::all_of(identifiers.begin(), identifiers.end(), [](const std::string& identifier) {
        return !identifier.empty() && identifier.size() <= TrafficRulePublication::maximumIdentifierBytes;
    });
}

bool isAcceptableRulePublicationSize(std::size_t bytes) {
    return bytes <= TrafficRulePublication::maximumBytes;
}

std::optional<TrafficRulePublication> acceptedRulePublication(std::string_view text) {
    // The size comes first, so an oversized body is never parsed.
    if (!isAcceptableRulePublicationSize(text.size())) {
        return std::nullopt;
    }
    auto publication = json::decode<TrafficRulePublication>(text);
    // A publication that decodes but carries an invalid policy is refused as a whole rather than
    // kept without its policy.
    if (!publication || !publication->historyPolicy.isValid() ||
        !areAcceptableBlockedIdentifiers(publication->blockedIdentifiers)) {
        return std::nullopt;
    }
    return publication;
}

} // namespace halvern
