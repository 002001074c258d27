#pragma once

#include "shared/ownership/ApplicationOwner.h"
#include "shared/ownership/OwnershipEnumerations.h"
#include "shared/ownership/TextHash.h"

#include <optional>
#include <string>

namespace halvern {

// A published rule set: blocked identifiers, reserved identifiers and exceptions included.
// Membership is case-sensitive text equality.
using RuleIdentifierSet = TextSet;

// Who a flow belongs to.
struct TrafficSourceIdentity {
    // The code-signing identifier of the process; for the unidentified identity, its reserved
    // identifier.
    std::string signingIdentifier;
    std::optional<ApplicationOwner> owner;
    std::optional<OwnershipDecisionProvenance> ownershipProvenance;
    // When present, governs the identity instead of its signing identifier or owner.
    std::optional<std::string> serviceContextIdentifier;
    bool isVerifiedAppleService = false;
    std::optional<std::string> executablePath;

    // The identity of a flow without a usable audit token, or whose resolution failed.
    static const TrafficSourceIdentity& unidentified();

    // The identifier under which the identity is governed, counted and shown.
    std::string ruleIdentifier() const;

    // The block decision against a published rule set. The unidentified identity is blocked by any non-empty
    // set (unless deny-unknown's exception names it).
    bool isBlocked(const RuleIdentifierSet& rules) const;

    // The identity for a flow to `host`: background transfers of the system download daemon to a
    // dedicated cloud-storage endpoint are governed by the cloud service.
    TrafficSourceIdentity applyingTransportContext(const std::optional<std::string>& host) const;

    auto fields() const {
        return std::tie(signingIdentifier, owner, ownershipProvenance, serviceContextIdentifier,
                        isVerifiedAppleService, executablePath);
    }
    friend bool operator==(const TrafficSourceIdentity& a, const TrafficSourceIdentity& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern
