#pragma once

#include "shared/ownership/ApplicationOwner.h"
#include "shared/ownership/OwnershipEnumerations.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// The process key: signing identifier "|" canonical executable path.
std::string processKey(std::string_view signingIdentifier, std::string_view canonicalExecutablePath);

// One candidate owner application for one observed process. Dates are seconds since
// 2001-01-01 00:00:00 UTC. Every field but `lastObservedAt` and `state` is fixed once the
// candidate is made.
struct UniversalOwnershipCandidate {
    std::string processKey;
    std::string observedProcessIdentifier;
    std::string observedExecutablePath;
    ApplicationOwner candidateOwner;
    std::int64_t confidencePercent = 0;
    std::vector<OwnershipEvidenceSignal> signals;
    OwnershipDecisionProvenance provenance = OwnershipDecisionProvenance::suggestion;
    double firstObservedAt = 0;
    double lastObservedAt = 0;
    OwnershipCandidateState state = OwnershipCandidateState::suggested;

    // The candidate key: process key "|" owner bundle identifier "|" owner path.
    std::string id() const;

    auto fields() const {
        return std::tie(processKey, observedProcessIdentifier, observedExecutablePath, candidateOwner,
                        confidencePercent, signals, provenance, firstObservedAt, lastObservedAt, state);
    }
    friend bool operator==(const UniversalOwnershipCandidate& a, const UniversalOwnershipCandidate& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<UniversalOwnershipCandidate> : RecordCoding<UniversalOwnershipCandidate> {
    static constexpr auto fields = json::fields(
        required("processKey", &UniversalOwnershipCandidate::processKey),
        required("observedProcessIdentifier", &UniversalOwnershipCandidate::observedProcessIdentifier),
        required("observedExecutablePath", &UniversalOwnershipCandidate::observedExecutablePath),
        required("candidateOwner", &UniversalOwnershipCandidate::candidateOwner),
        required("confidencePercent", &UniversalOwnershipCandidate::confidencePercent),
        required("signals", &UniversalOwnershipCandidate::signals),
        required("provenance", &UniversalOwnershipCandidate::provenance),
        required("firstObservedAt", &UniversalOwnershipCandidate::firstObservedAt),
        required("lastObservedAt", &UniversalOwnershipCandidate::lastObservedAt),
        required("state", &UniversalOwnershipCandidate::state));
};

} // namespace halvern::json
