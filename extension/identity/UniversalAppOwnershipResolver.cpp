/*
 * Decides which installed non-Apple application owns a signed process. resolve takes a
 * user-confirmed owner first and gives Apple-signed or system-origin processes an empty outcome.
 * Any other process gets the catalogue, loaded once, and is passed to decideAmong. decideAmong
 * drops Apple-signed descriptors and looks for verified declared-service matches. Only when there
 * are none does it score every descriptor heuristically, offering the best suggestion without
 * naming an owner. Observed holds the process's canonical path, file name and key, computed at
 * most once per decision and shared by every candidate built from it.
 */
#include "extension/identity/UniversalAppOwnershipResolver.h"

#include "extension/identity/OwnershipNames.h"
#include "shared/ownership/TextOrder.h"
#include "shared/ownership/UniversalApplicationCatalogue.h"
#include "platform/bundles/FileManager.h"
#include "foundation/Text.h"

#include <algorithm>

namespace halvern {
namespace {

using Signal = OwnershipEvidenceSignal;

// Confidence of a verified declared-service match; suggestions are capped below it at
// highestSuggestionConfidence, so a heuristic never scores as high.
constexpr std::int64_t verifiedConfidence = 96;
constexpr std::int64_t highestSuggestionConfidence = 79;
// Points a suggestion needs. Display name and team together give only 28 + 16 = 44, so without a
// segment or executable-name match nothing is suggested.
constexpr std::int64_t lowestSuggestionScore = 48;

// What a candidate records of the observed process, worked out once per decision.
struct Observed {
    std::string processKey;
    std::string executablePath;
    std::string executableName;

    // Both the path and the process key are taken from the canonical path, not the raw URL.
    explicit Observed(const ProcessOwnershipEvidence& evidence) {
        const auto path = bundles::canonicalPath(evidence.executableURL);
        executablePath = path.string();
        executableName = path.filename().string();
        processKey = halvern::processKey(evidence.signingIdentifier, executablePath);
    }
};

UniversalOwnershipCandidate candidateFor(const ProcessOwnershipEvidence& evidence, const Observed& process,
                                         const ApplicationOwner& owner, std::int64_t confidence,
                                         std::vector<Signal> signals, OwnershipDecisionProvenance provenance,
                                         OwnershipCandidateState state, double now) {
    return UniversalOwnershipCandidate{process.processKey,
                                       evidence.signingIdentifier,
                                       process.executablePath,
                                       owner,
                                       confidence,
                                       std::move(signals),
                                       provenance,
                                       now,
                                       now,
                                       state};
}

bool hasTeam(const std::optional<std::string>& team) {
    return team && !team->empty();
}

// True when any bundle-identifier segment of one side canonically equals any segment of the other;
// an identifier with no segments never matches.
bool sharesSegment(std::string_view a, std::string_view b) {
    const auto left = ownershipNames::bundleIdentifierSegments(a);
    const auto right = ownershipNames::bundleIdentifierSegments(b);
    return std::any_of(left.begin(), left.end(), [&](const auto& segment) {
        return std::any_of(right.begin(), right.end(),
                           [&](const auto& other) { return text::canonicallyEqual(segment, other); });
    });
}

// Lowercases before the canonical comparison, so "Zapper" matches "zapper".
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return text::canonicallyEqual(text::lowercased(a), text::lowercased(b));
}

std::optional<UniversalOwnershipCandidate> scoreObserved(const UniversalApplicationDescriptor& descriptor,
                                                         const ProcessOwnershipEvidence& evidence,
                                                         const Observed& process, double now) {
    const auto& executableName = process.executableName;

    const bool segments = sharesSegment(evidence.signingIdentifier, descriptor.owner.bundleIdentifier);
    // A generic executable name never counts, even when a descriptor lists a file of that name;
    // only the last component of each listed path is compared.
    const bool executable =
        !ownershipNames::isGenericExecutableName(ownershipNames::normalizedName(executableName)) &&
        std::any_of(descriptor.executableRelativePaths.begin(), descriptor.executableRelativePaths.end(),
                    [&](const auto& relative) {
                        return equalIgnoringCase(std::filesystem::path(relative).filename().string(),
                                                 executableName);
                    });
    const bool display =
        ownershipNames::matchesNonGenericName(executableName, descriptor.displayName) ||
        ownershipNames::matchesNonGenericName(evidence.signingIdentifier, descriptor.displayName);
    // The teams must be equal and the process's must be non-empty, so two absent teams do not
    // count.
    const bool team = hasTeam(evidence.teamIdentifier) && descriptor.teamIdentifier &&
                      *descriptor.teamIdentifier == *evidence.teamIdentifier;

    // Signals are appended in the fixed order segments, executable, display, team, which callers
    // compare against.
    std::vector<Signal> signals;
    std::int64_t points = 0;
    if (segments) {
        signals.push_back(Signal::matchingBundleIdentifierSegments);
    }
    if (executable) {
        signals.push_back(Signal::matchingNonGenericExecutableName);
    }
    if (display) {
        signals.push_back(Signal::matchingNonGenericDisplayName);
        points += 28;
    }
    if (team) {
        signals.push_back(Signal::matchingTeamIdentifier);
        points += 16;
    }
    // Segments with executable name give 82, either alone 48 or 34. For example, executable with
    // team is 34 + 16 = 50 and is kept; segments with display is 48 + 28 = 76; all four reach 174
    // and are capped at 79.
    points += segments && executable ? 82 : segments ? 48 : executable ? 34 : 0;
    if (points < lowestSuggestionScore) {
        return std::nullopt;
    }
    return candidateFor(evidence, process, descriptor.owner, std::min(points, highestSuggestionConfidence),
                        std::move(signals), OwnershipDecisionProvenance::suggestion,
                        OwnershipCandidateState::suggested, now);
}

} // namespace

UniversalOwnershipOutcome
UniversalAppOwnershipResolver::resolve(const ProcessOwnershipEvidence& evidence,
                                       const codesign::StaticCode& code,
                                       const std::optional<ApplicationOwner>& confirmedOwner, double now) {
    // A confirmed owner decides even for Apple-signed or system-origin processes, and no candidate
    // comes with it.
    if (confirmedOwner) {
        return {confirmedOwner, OwnershipDecisionProvenance::manualConfirmation, std::nullopt};
    }
    // These processes get an empty outcome without the catalogue being loaded.
    if (evidence.isAppleSigned || evidence.isSystemOrigin) {
        return {};
    }
    // The returned shared pointer keeps the catalogue alive until decideAmong returns.
    return decideAmong(evidence, code, *loadCatalogue(), now);
}

UniversalOwnershipOutcome UniversalAppOwnershipResolver::decideAmong(
    const ProcessOwnershipEvidence& evidence, const codesign::StaticCode& code,
    const std::vector<UniversalApplicationDescriptor>& descriptors, double now) {
    // Apple-signed applications are never candidates, neither for matches nor for suggestions.
    std::vector<UniversalApplicationDescriptor> outside;
    std::copy_if(descriptors.begin(), descriptors.end(), std::back_inserter(outside),
                 [](const auto& descriptor) { return !descriptor.isAppleSigned; });

    auto matches = declaredServiceMatches(evidence, code, outside, now);
    if (matches.size() == 1) {
        auto owner = matches.front().candidateOwner;
        return {std::move(owner), OwnershipDecisionProvenance::automaticMultiSignal,
                std::move(matches.front())};
    }
    // Several verified matches are ambiguous: no owner and no suggestion, not even a heuristic
    // one.
    if (matches.size() > 1) {
        return {};
    }

    auto proposed = suggestions(evidence, outside, now);
    // Highest confidence first. Ties go to the bundle identifier that textPrecedes, and only
    // canonically equal identifiers fall back to the path. stable_sort keeps catalogue order where
    // all three tie.
    std::stable_sort(proposed.begin(), proposed.end(), [](const auto& a, const auto& b) {
        if (a.confidencePercent != b.confidencePercent) {
            return a.confidencePercent > b.confidencePercent;
        }
        if (!text::canonicallyEqual(a.candidateOwner.bundleIdentifier, b.candidateOwner.bundleIdentifier)) {
            return textPrecedes(a.candidateOwner.bundleIdentifier, b.candidateOwner.bundleIdentifier);
        }
        return textPrecedes(a.candidateOwner.path, b.candidateOwner.path);
    });
    if (proposed.empty()) {
        return {};
    }
    // Only the top suggestion is returned, with owner and provenance left empty.
    return {std::nullopt, std::nullopt, std::move(proposed.front())};
}

UniversalAppOwnershipResolver::Catalogue UniversalAppOwnershipResolver::loadCatalogue() {
    // Lookups that need the catalogue while it loads wait for it; they cannot go on without it.
    const std::lock_guard guard(catalogueLock);
    if (!catalogue) {
        auto loaded = loadPersistedCatalog();
        // An empty persisted catalogue falls back to a scan. Whatever the scan yields, even
        // nothing, is stored, so later calls never load again.
        if (loaded.empty()) {
            loaded = scanInstalledApplications();
        }
        catalogue = std::make_shared<const std::vector<UniversalApplicationDescriptor>>(std::move(loaded));
    }
    return catalogue;
}

// True once loadCatalogue has stored a catalogue from either source.
bool UniversalAppOwnershipResolver::loadedPersistedCatalog() const {
    const std::lock_guard guard(catalogueLock);
    return catalogue != nullptr;
}

std::vector<UniversalApplicationDescriptor> UniversalAppOwnershipResolver::descriptors() const {
    const std::lock_guard guard(catalogueLock);
    // Returns a copy, empty before the catalogue is loaded.
    return catalogue ? *catalogue : std::vector<UniversalApplicationDescriptor>{};
}

std::vector<UniversalOwnershipCandidate> UniversalAppOwnershipResolver::declaredServiceMatches(
    const ProcessOwnershipEvidence& evidence, const codesign::StaticCode& code,
    const std::vector<UniversalApplicationDescriptor>& descriptors, double now) {
    std::vector<UniversalOwnershipCandidate> matches;
    // Without a non-empty process team nothing can be verified, so decideAmong falls through to
    // suggestions.
    if (!hasTeam(evidence.teamIdentifier)) {
        return matches;
    }
    std::optional<Observed> process;
    for (const auto& descriptor : descriptors) {
        // Compares the optionals whole, so an absent descriptor team matches only an absent
        // process team, which the check above already excluded.
        if (descriptor.teamIdentifier != evidence.teamIdentifier) {
            continue;
        }
        // Only the first declared service carrying the process's signing identifier is checked; a
        // later entry with the same identifier is never tried.
        const auto service = std::find_if(
            descriptor.declaredServices.begin(), descriptor.declaredServices.end(),
            [&](const auto& declared) { return declared.identifier == evidence.signingIdentifier; });
        if (service == descriptor.declaredServices.end()) {
            continue;
        }
        const auto requirement = codesign::Requirement::createWithString(service->requirement);
        // A requirement that fails to compile, or that the static code does not satisfy under
        // basic validation, skips the descriptor.
        if (!requirement || code.checkValidity(codesign::ValidityFlags::basicValidateOnly, &*requirement) !=
                                codesign::Status::success) {
            continue;
        }
        // Built only when the first match appears, then reused for the rest.
        if (!process) {
            process.emplace(evidence);
        }
        // Every verified match carries the fixed confidence and the same five signals.
        matches.push_back(candidateFor(
            evidence, *process, descriptor.owner, verifiedConfidence,
            {Signal::verifiedProcessSignature, Signal::verifiedApplicationSignature,
             Signal::matchingTeamIdentifier, Signal::exactDeclaredServiceIdentifier,
             Signal::declaredServiceRequirementMatches},
            OwnershipDecisionProvenance::automaticMultiSignal, OwnershipCandidateState::automatic, now));
    }
    return matches;
}

std::vector<UniversalOwnershipCandidate>
UniversalAppOwnershipResolver::suggestions(const ProcessOwnershipEvidence& evidence,
                                           const std::vector<UniversalApplicationDescriptor>& descriptors,
                                           double now) {
    std::vector<UniversalOwnershipCandidate> scored;
    // One Observed serves every descriptor.
    const Observed process(evidence);
    for (const auto& descriptor : descriptors) {
        if (auto candidate = scoreObserved(descriptor, evidence, process, now)) {
            scored.push_back(std::move(*candidate));
        }
    }
    return scored;
}

std::optional<UniversalOwnershipCandidate>
UniversalAppOwnershipResolver::score(const UniversalApplicationDescriptor& descriptor,
                                     const ProcessOwnershipEvidence& evidence, double now) {
    // Builds a fresh Observed on each call, for scoring one descriptor alone.
    return scoreObserved(descriptor, evidence, Observed(evidence), now);
}

} // namespace halvern
