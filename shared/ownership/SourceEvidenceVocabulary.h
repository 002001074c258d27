#pragma once

#include <string_view>

// The words that source evidence of recorded traffic uses: written by the filter, read back by the
// application.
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

} // namespace halvern
