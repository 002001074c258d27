/*
 * Declares the three enumerations used in ownership decisions, their conversions to and from text,
 * and their JSON codings. Each coding hands the enumeration's parser and toText to
 * EnumerationCoding, so values are stored by name. isUserDecision singles out the candidate states
 * that belong to the user.
 */
#pragma once

#include "foundation/Json.h"

#include <array>
#include <optional>
#include <string_view>

namespace halvern {

// One kind of evidence that a process belongs to an application. The order is the order of
// `allOwnershipEvidenceSignals`.
enum class OwnershipEvidenceSignal {
    // Values are encoded by name, so reordering these does not change stored documents, but it
    // does break the order promised for allOwnershipEvidenceSignals.
    verifiedProcessSignature,
    verifiedApplicationSignature,
    verifiedContainment,
    matchingTeamIdentifier,
    exactDeclaredServiceIdentifier,
    declaredServiceRequirementMatches,
    matchingBundleIdentifierSegments,
    matchingNonGenericExecutableName,
    matchingNonGenericDisplayName,
};

// Must list every signal exactly once, in declaration order; the size 9 is written out, so adding
// a signal means changing both the entries and the size.
inline constexpr std::array<OwnershipEvidenceSignal, 9> allOwnershipEvidenceSignals{
    OwnershipEvidenceSignal::verifiedProcessSignature,
    OwnershipEvidenceSignal::verifiedApplicationSignature,
    OwnershipEvidenceSignal::verifiedContainment,
    OwnershipEvidenceSignal::matchingTeamIdentifier,
    OwnershipEvidenceSignal::exactDeclaredServiceIdentifier,
    OwnershipEvidenceSignal::declaredServiceRequirementMatches,
    OwnershipEvidenceSignal::matchingBundleIdentifierSegments,
    OwnershipEvidenceSignal::matchingNonGenericExecutableName,
    OwnershipEvidenceSignal::matchingNonGenericDisplayName,
};

// How an owner was decided.
enum class OwnershipDecisionProvenance {
    existingVerified,
    verifiedContainment,
    automaticMultiSignal,
    manualConfirmation,
    suggestion,
    rejected,
};

// Where a candidate owner stands. `userConfirmed` and `rejected` are the user's decisions: the
// extension never sets them.
enum class OwnershipCandidateState {
    automatic,
    suggested,
    userConfirmed,
    rejected,
};

std::string_view toText(OwnershipEvidenceSignal value);
std::optional<OwnershipEvidenceSignal> ownershipEvidenceSignalFromText(std::string_view text);

std::string_view toText(OwnershipDecisionProvenance value);
std::optional<OwnershipDecisionProvenance> ownershipDecisionProvenanceFromText(std::string_view text);

std::string_view toText(OwnershipCandidateState value);
std::optional<OwnershipCandidateState> ownershipCandidateStateFromText(std::string_view text);

// True only for userConfirmed and rejected; automatic and suggested are the extension's own states
// and may be replaced when a candidate is recorded again.
inline bool isUserDecision(OwnershipCandidateState state) {
    return state == OwnershipCandidateState::userConfirmed || state == OwnershipCandidateState::rejected;
}

} // namespace halvern

namespace halvern::json {

// Encodes through toText and decodes through the FromText parser, so for example
// OwnershipCandidateState::suggested is stored as the text suggested.
template <>
struct Coding<OwnershipEvidenceSignal>
    : EnumerationCoding<OwnershipEvidenceSignal, ownershipEvidenceSignalFromText, toText> {};

template <>
struct Coding<OwnershipDecisionProvenance>
    : EnumerationCoding<OwnershipDecisionProvenance, ownershipDecisionProvenanceFromText, toText> {};

template <>
struct Coding<OwnershipCandidateState>
    : EnumerationCoding<OwnershipCandidateState, ownershipCandidateStateFromText, toText> {};

} // namespace halvern::json
