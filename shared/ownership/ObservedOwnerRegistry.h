#pragma once

#include "shared/ownership/ApplicationOwner.h"
#include "shared/ownership/OwnershipEnumerations.h"
#include "shared/ownership/ProcessOwnershipEvidence.h"
#include "shared/ownership/TrafficSourceIdentity.h"
#include "shared/ownership/UniversalOwnershipCandidate.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace halvern {

// What the extension observed of ownership: the owner seen for each signing identifier, and the
// candidate owners proposed for processes it could not attribute with certainty. Shared by the
// three programs through the application group's defaults. A plain value without a lock: its
// owner serialises every access.
struct ObservedOwnerRegistry {
    // Where the registry is kept, in the application group's defaults suite.
    static constexpr const char* defaultsKey = "halvern.observedOwners.v2";

    // Each map takes a new key only while it holds fewer entries than this.
    static constexpr std::size_t capacity = 4096;

    struct Observation {
        // The first owner seen, or the latest one with the same bundle identifier.
        std::optional<ApplicationOwner> owner;
        // Owners with different bundle identifiers were seen.
        bool isAmbiguous = false;
        // The signing identifier was seen at least once without an owner.
        bool sawUnowned = false;
        std::optional<OwnershipDecisionProvenance> provenance;
        // The system service (systemd unit) the signing identifier's processes were seen running in,
        // and whether one was also seen outside it (in no service, or in another): evidence the app
        // files a program by, never a verdict. Written only when known.
        std::optional<std::string> systemUnit = std::nullopt;
        std::optional<bool> seenOutsideSystemUnit = std::nullopt;

        // The service every sighting was in; none when any was outside it, or there was none.
        std::optional<std::string> soleSystemUnit() const {
            return seenOutsideSystemUnit.value_or(false) ? std::nullopt : systemUnit;
        }

        auto fields() const {
            return std::tie(owner, isAmbiguous, sawUnowned, provenance, systemUnit, seenOutsideSystemUnit);
        }
        friend bool operator==(const Observation& a, const Observation& b) { return sameFields(a, b); }
    };

    // Keyed by signing identifier.
    std::map<std::string, Observation> observations;
    // Keyed by candidate key (`UniversalOwnershipCandidate::id`).
    std::map<std::string, UniversalOwnershipCandidate> ownershipCandidates;

    // Records what one resolution saw: the identity's signing identifier with its owner, or
    // without one.
    void record(const TrafficSourceIdentity& identity);

    // Records where a signing identifier already recorded was seen running: in a system service
    // (`unit`), or outside every one (none).
    void recordSystemUnit(const std::string& signingIdentifier, const std::optional<std::string>& unit);

    // Records a proposal. A candidate the user confirmed or rejected keeps everything but its last
    // observation time; any other is replaced, keeping the time it was first observed.
    void recordCandidate(const UniversalOwnershipCandidate& candidate);

    // The owner the user confirmed for the evidence's process, if any.
    std::optional<ApplicationOwner> confirmedOwner(const ProcessOwnershipEvidence& evidence) const;

    // Folds this registry into `stored`, the copy another program last wrote, and makes the result
    // this registry: the stored copy's user decisions win, the rest merges as recording does.
    void mergeIntoStored(ObservedOwnerRegistry stored);

    // The stored registry; nothing when the suite cannot be opened, the key holds no data or the
    // document does not decode.
    static std::optional<ObservedOwnerRegistry> readShared();
    // The stored registry, or the empty one when it cannot be read whole.
    static ObservedOwnerRegistry loadShared();
    // Writes the whole registry merged into the copy stored now, read in the same transaction, so
    // that decisions the user made meanwhile survive; once written, this registry becomes the
    // merged one. False when nothing was written (the suite cannot be opened, another connection
    // held the database longer than `busyTimeoutMilliseconds` when given, or the document cannot be
    // encoded); this registry then stays as it was.
    bool storeShared(std::optional<int> busyTimeoutMilliseconds = std::nullopt);

    friend bool operator==(const ObservedOwnerRegistry& a, const ObservedOwnerRegistry& b) {
        return a.observations == b.observations && a.ownershipCandidates == b.ownershipCandidates;
    }

private:
    // The size and hash of the document this registry last wrote. While the stored document is
    // still that one, there is nothing to merge: decoding it (megabytes when the maps are full) is
    // skipped. Not part of the registry's value.
    std::optional<std::pair<std::size_t, std::uint64_t>> lastWritten;
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<ObservedOwnerRegistry::Observation> : RecordCoding<ObservedOwnerRegistry::Observation> {
    static constexpr auto fields =
        json::fields(optional("owner", &ObservedOwnerRegistry::Observation::owner),
                     withDefault("isAmbiguous", &ObservedOwnerRegistry::Observation::isAmbiguous, false),
                     withDefault("sawUnowned", &ObservedOwnerRegistry::Observation::sawUnowned, false),
                     optional("provenance", &ObservedOwnerRegistry::Observation::provenance),
                     optional("systemUnit", &ObservedOwnerRegistry::Observation::systemUnit),
                     optional("seenOutsideSystemUnit", &ObservedOwnerRegistry::Observation::seenOutsideSystemUnit));
};

template <>
struct Coding<ObservedOwnerRegistry> : RecordCoding<ObservedOwnerRegistry> {
    static constexpr auto fields =
        json::fields(withDefault("observations", &ObservedOwnerRegistry::observations),
                     withDefault("ownershipCandidates", &ObservedOwnerRegistry::ownershipCandidates));
};

} // namespace halvern::json
