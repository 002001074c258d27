/*
 * Maps each ownership enumeration to and from the text used in encoded documents, through one
 * table of value-name pairs per enumeration. Both directions scan the same table, so each name is
 * paired with its value in one place only. The tables are small, at most nine entries, so a linear
 * scan is enough.
 */
#include "shared/ownership/OwnershipEnumerations.h"

#include <utility>

namespace halvern {
namespace {

// Returns the value whose name equals `text` exactly, case-sensitively; unknown or empty text
// yields nothing.
template <typename E, std::size_t N>
std::optional<E> lookUp(const std::pair<E, std::string_view> (&names)[N], std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

// Returns the name of `value`; a value missing from the table yields an empty view rather than
// failing.
template <typename E, std::size_t N>
std::string_view nameOf(const std::pair<E, std::string_view> (&names)[N], E value) {
    for (const auto& [candidate, name] : names) {
        if (candidate == value) {
            return name;
        }
    }
    return {};
}

using Signal = OwnershipEvidenceSignal;
// The names are the stored form: renaming one changes what is written, and text written earlier
// under the old name would no longer be recognised by lookUp.
constexpr std::pair<Signal, std::string_view> signalNames[] = {
    {Signal::verifiedProcessSignature, "verifiedProcessSignature"},
    {Signal::verifiedApplicationSignature, "verifiedApplicationSignature"},
    {Signal::verifiedContainment, "verifiedContainment"},
    {Signal::matchingTeamIdentifier, "matchingTeamIdentifier"},
    {Signal::exactDeclaredServiceIdentifier, "exactDeclaredServiceIdentifier"},
    {Signal::declaredServiceRequirementMatches, "declaredServiceRequirementMatches"},
    {Signal::matchingBundleIdentifierSegments, "matchingBundleIdentifierSegments"},
    {Signal::matchingNonGenericExecutableName, "matchingNonGenericExecutableName"},
    {Signal::matchingNonGenericDisplayName, "matchingNonGenericDisplayName"},
};

using Provenance = OwnershipDecisionProvenance;
constexpr std::pair<Provenance, std::string_view> provenanceNames[] = {
    {Provenance::existingVerified, "existingVerified"},
    {Provenance::verifiedContainment, "verifiedContainment"},
    {Provenance::automaticMultiSignal, "automaticMultiSignal"},
    {Provenance::manualConfirmation, "manualConfirmation"},
    {Provenance::suggestion, "suggestion"},
    {Provenance::rejected, "rejected"},
};

using State = OwnershipCandidateState;
constexpr std::pair<State, std::string_view> stateNames[] = {
    {State::automatic, "automatic"},
    {State::suggested, "suggested"},
    {State::userConfirmed, "userConfirmed"},
    {State::rejected, "rejected"},
};

} // namespace

// Each enumeration has one toText overload and one named parser; the parsers need distinct names
// because they would differ only in return type.
std::string_view toText(OwnershipEvidenceSignal value) {
    return nameOf(signalNames, value);
}
std::optional<OwnershipEvidenceSignal> ownershipEvidenceSignalFromText(std::string_view text) {
    return lookUp(signalNames, text);
}

std::string_view toText(OwnershipDecisionProvenance value) {
    return nameOf(provenanceNames, value);
}
std::optional<OwnershipDecisionProvenance> ownershipDecisionProvenanceFromText(std::string_view text) {
    return lookUp(provenanceNames, text);
}

std::string_view toText(OwnershipCandidateState value) {
    return nameOf(stateNames, value);
}
std::optional<OwnershipCandidateState> ownershipCandidateStateFromText(std::string_view text) {
    return lookUp(stateNames, text);
}

} // namespace halvern
