/*
 * Builds evidence records field by field. A resolved identity gives its signing identifier, owner,
 * provenance and executable path; unresolved traffic gets only the token kind and the reason.
 */
#include "extension/provider/SourceEvidence.h"

namespace halvern {

TrafficSourceEvidence sourceEvidence(const TrafficSourceIdentity& identity, std::string_view tokenKind) {
    TrafficSourceEvidence evidence;
    evidence.signingIdentifier = identity.signingIdentifier;
    if (identity.owner) {
        evidence.ownerIdentifier = identity.owner->bundleIdentifier;
        evidence.ownerPath = identity.owner->path;
    }
    if (identity.ownershipProvenance) {
        evidence.ownershipProvenance = std::string(toText(*identity.ownershipProvenance));
    }
    evidence.tokenKind = std::string(tokenKind);
    // Any service context identifier marks the evidence with the dedicated classification text;
    // the identifier's own value is not copied.
    if (identity.serviceContextIdentifier) {
        evidence.classificationProvenance = std::string(dedicatedICloudClassification);
    }
    evidence.executablePath = identity.executablePath;
    return evidence;
}

TrafficSourceEvidence unresolvedEvidence(std::string_view tokenKind, std::string_view reason) {
    TrafficSourceEvidence evidence;
    evidence.tokenKind = std::string(tokenKind);
    evidence.unresolvedReason = std::string(reason);
    return evidence;
}

} // namespace halvern
