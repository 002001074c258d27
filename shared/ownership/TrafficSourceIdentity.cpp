#include "shared/ownership/TrafficSourceIdentity.h"

#include "shared/ownership/RuleIdentifiers.h"
#include "shared/ownership/SystemServiceCatalogue.h"

#include <algorithm>
#include <array>

namespace halvern {
namespace {

constexpr std::string_view backgroundTransferDaemon = "com.apple.nsurlsessiond";
constexpr std::string_view cloudService = "com.apple.cloudd";

bool contains(const RuleIdentifierSet& rules, std::string_view identifier) {
    return rules.find(identifier) != rules.end();
}

// The rule identifier without a copy: it refers to the identity's own fields or to constant
// catalogue data.
std::string_view ruleIdentifierOf(const TrafficSourceIdentity& identity) {
    if (identity.serviceContextIdentifier) {
        return *identity.serviceContextIdentifier;
    }
    if (const auto service = systemServiceOwner(identity.signingIdentifier, identity.owner)) {
        return *service;
    }
    if (identity.owner) {
        return identity.owner->bundleIdentifier;
    }
    return identity.signingIdentifier;
}

} // namespace

const TrafficSourceIdentity& TrafficSourceIdentity::unidentified() {
    static const TrafficSourceIdentity instance = [] {
        TrafficSourceIdentity made;
        made.signingIdentifier = std::string(rules::systemUnidentified);
        return made;
    }();
    return instance;
}

std::string TrafficSourceIdentity::ruleIdentifier() const {
    return std::string(ruleIdentifierOf(*this));
}

bool TrafficSourceIdentity::isBlocked(const RuleIdentifierSet& rules) const {
    if (rules.empty()) {
        return false;
    }
    if (contains(rules, rules::allTrafficPause)) {
        return true;
    }
    const auto key = ruleIdentifierOf(*this);
    if (contains(rules, rules::denyUnknown)) {
        // The exception's text is made on the stack when it fits: this runs for every new flow.
        std::array<char, 512> buffer;
        if (rules::allowPrefix.size() + key.size() <= buffer.size()) {
            const auto end =
                std::copy(key.begin(), key.end(),
                          std::copy(rules::allowPrefix.begin(), rules::allowPrefix.end(), buffer.begin()));
            return !contains(rules,
                             std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.begin())));
        }
        return !contains(rules, std::string(rules::allowPrefix).append(key));
    }
    // A flow whose source could not be told is never let through for that reason while any rule holds.
    if (key == rules::systemUnidentified || contains(rules, key)) {
        return true;
    }
    return (key == rules::systemServices || key == rules::systemUnidentified) &&
           contains(rules, rules::systemUnattributed);
}

TrafficSourceIdentity
TrafficSourceIdentity::applyingTransportContext(const std::optional<std::string>& host) const {
    if (isVerifiedAppleService && !owner && signingIdentifier == backgroundTransferDaemon &&
        isDedicatedICloudEndpoint(host)) {
        TrafficSourceIdentity attributed = *this;
        attributed.serviceContextIdentifier = std::string(cloudService);
        return attributed;
    }
    return *this;
}

} // namespace halvern
