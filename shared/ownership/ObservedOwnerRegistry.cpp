#include "shared/ownership/ObservedOwnerRegistry.h"

#include "platform/bundles/FileManager.h"

#include <algorithm>

namespace halvern {
namespace {

using Observation = ObservedOwnerRegistry::Observation;

// Folds what was seen (an owner with its provenance, or none) into a stored observation. Only the
// bundle identifier decides whether two owners are the same.
void fold(Observation& stored, const std::optional<ApplicationOwner>& owner,
          const std::optional<OwnershipDecisionProvenance>& provenance) {
    if (!owner) {
        stored.sawUnowned = true;
    } else if (!stored.owner || stored.owner->bundleIdentifier == owner->bundleIdentifier) {
        stored.owner = owner;
        stored.provenance = provenance;
    } else {
        stored.isAmbiguous = true;
    }
}

// Folds one sighting of a system service (or of none) into a stored observation.
void foldSystemUnit(Observation& stored, const std::optional<std::string>& unit) {
    if (!unit || (stored.systemUnit && *stored.systemUnit != *unit)) {
        stored.seenOutsideSystemUnit = true;
    }
    if (unit && !stored.systemUnit) {
        stored.systemUnit = unit;
    }
}

// A replacement keeps the time the replaced candidate was first observed: that field is fixed
// once a candidate is made.
UniversalOwnershipCandidate replacing(const UniversalOwnershipCandidate& existing,
                                      const UniversalOwnershipCandidate& candidate) {
    UniversalOwnershipCandidate replacement = candidate;
    replacement.firstObservedAt = existing.firstObservedAt;
    return replacement;
}

} // namespace

void ObservedOwnerRegistry::record(const TrafficSourceIdentity& identity) {
    const auto existing = observations.find(identity.signingIdentifier);
    if (existing == observations.end()) {
        if (observations.size() >= capacity) {
            return;
        }
        Observation observation;
        if (identity.owner) {
            observation.owner = identity.owner;
            observation.provenance = identity.ownershipProvenance;
        } else {
            observation.sawUnowned = true;
        }
        observations.emplace(identity.signingIdentifier, std::move(observation));
        return;
    }
    fold(existing->second, identity.owner, identity.ownershipProvenance);
}

void ObservedOwnerRegistry::recordSystemUnit(const std::string& signingIdentifier,
                                             const std::optional<std::string>& unit) {
    if (const auto existing = observations.find(signingIdentifier); existing != observations.end()) {
        foldSystemUnit(existing->second, unit);
    }
}

void ObservedOwnerRegistry::recordCandidate(const UniversalOwnershipCandidate& candidate) {
    auto key = candidate.id();
    const auto existing = ownershipCandidates.find(key);
    if (existing == ownershipCandidates.end()) {
        if (ownershipCandidates.size() < capacity) {
            ownershipCandidates.emplace(std::move(key), candidate);
        }
        return;
    }
    if (isUserDecision(existing->second.state)) {
        existing->second.lastObservedAt = candidate.lastObservedAt;
        return;
    }
    existing->second = replacing(existing->second, candidate);
}

std::optional<ApplicationOwner>
ObservedOwnerRegistry::confirmedOwner(const ProcessOwnershipEvidence& evidence) const {
    const auto key =
        processKey(evidence.signingIdentifier, bundles::canonicalPath(evidence.executableURL).string());
    for (const auto& [candidateKey, candidate] : ownershipCandidates) {
        if (candidate.state == OwnershipCandidateState::userConfirmed && candidate.processKey == key) {
            return candidate.candidateOwner;
        }
    }
    return std::nullopt;
}

void ObservedOwnerRegistry::mergeIntoStored(ObservedOwnerRegistry stored) {
    for (const auto& [key, observation] : observations) {
        const auto existing = stored.observations.find(key);
        if (existing == stored.observations.end()) {
            if (stored.observations.size() < capacity) {
                stored.observations.emplace(key, observation);
            }
            continue;
        }
        // Flags once set stay set, on either side.
        Observation& merged = existing->second;
        merged.isAmbiguous = merged.isAmbiguous || observation.isAmbiguous;
        merged.sawUnowned = merged.sawUnowned || observation.sawUnowned;
        if (observation.owner) {
            fold(merged, observation.owner, observation.provenance);
        }
        if (observation.seenOutsideSystemUnit.value_or(false)) {
            merged.seenOutsideSystemUnit = true;
        }
        if (observation.systemUnit) {
            foldSystemUnit(merged, observation.systemUnit);
        }
    }

    for (const auto& [key, candidate] : ownershipCandidates) {
        const auto existing = stored.ownershipCandidates.find(key);
        if (existing == stored.ownershipCandidates.end()) {
            // A user decision only ever comes from the stored copy: one it no longer holds was
            // taken away there and stays away.
            if (!isUserDecision(candidate.state) && stored.ownershipCandidates.size() < capacity) {
                stored.ownershipCandidates.emplace(key, candidate);
            }
            continue;
        }
        UniversalOwnershipCandidate& kept = existing->second;
        // The stored copy holds the user's latest word: a decision made there, or one taken back
        // there, is never overwritten from memory.
        if (isUserDecision(kept.state) || isUserDecision(candidate.state)) {
            kept.lastObservedAt = std::max(kept.lastObservedAt, candidate.lastObservedAt);
            continue;
        }
        kept = replacing(kept, candidate);
    }
    *this = std::move(stored);
}

} // namespace halvern
