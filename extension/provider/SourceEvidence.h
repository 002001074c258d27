#pragma once

#include "shared/ownership/SourceEvidenceVocabulary.h"
#include "shared/ownership/TrafficSourceIdentity.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <string>
#include <string_view>

namespace halvern {

// The evidence that traffic of a resolved identity carries.
TrafficSourceEvidence sourceEvidence(const TrafficSourceIdentity& identity, std::string_view tokenKind);

// The evidence of traffic without a resolved identity: only the token kind and the reason.
TrafficSourceEvidence unresolvedEvidence(std::string_view tokenKind, std::string_view reason);

} // namespace halvern
