#pragma once

#include "shared/ownership/TrafficSourceIdentity.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <string>
#include <string_view>

namespace halvern {

// Which of a flow's audit tokens identified it.
namespace tokenKinds {
inline constexpr std::string_view application = "application";
inline constexpr std::string_view process = "process";
inline constexpr std::string_view none = "none";
} // namespace tokenKinds

// Why a flow's traffic carries no resolved identity.
namespace unresolvedReasons {
inline constexpr std::string_view missingAuditToken = "missing-audit-token";
inline constexpr std::string_view resolutionPending = "resolution-pending";
inline constexpr std::string_view resolutionTimeout = "resolution-timeout";
inline constexpr std::string_view identityUnavailable = "identity-unavailable";
inline constexpr std::string_view pendingCapacity = "pending-capacity";
inline constexpr std::string_view providerStopped = "provider-stopped";
} // namespace unresolvedReasons

// Set on the evidence of traffic re-attributed to the cloud service by its dedicated endpoint.
inline constexpr std::string_view dedicatedICloudClassification =
    "verified-service-dedicated-icloud-endpoint";

// The evidence that traffic of a resolved identity carries.
TrafficSourceEvidence sourceEvidence(const TrafficSourceIdentity& identity, std::string_view tokenKind);

// The evidence of traffic without a resolved identity: only the token kind and the reason.
TrafficSourceEvidence unresolvedEvidence(std::string_view tokenKind, std::string_view reason);

} // namespace halvern
