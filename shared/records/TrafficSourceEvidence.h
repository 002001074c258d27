/*
 * Declares the evidence of how a flow's traffic was attributed: optional identifiers, paths and
 * provenance texts, plus one required token kind. fields() ties every member, and equality
 * compares through it. The Coding specialisation maps each member to its JSON name. Because the
 * evidence sits inside ledger, detail and usage keys, adding or dropping a member changes which
 * records are treated as one.
 */
#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"

#include <optional>
#include <string>

namespace halvern {

// How a flow's traffic was attributed. Serves inside the keys of ledger, detail and usage tables.
struct TrafficSourceEvidence {
    std::optional<std::string> signingIdentifier;
    std::optional<std::string> ownerIdentifier;
    std::optional<std::string> ownerPath;
    std::optional<std::string> ownershipProvenance;
    // "application", "process" or "none"
    std::string tokenKind;
    std::optional<std::string> unresolvedReason;
    std::optional<std::string> classificationProvenance;
    std::optional<std::string> executablePath;

    // Every member takes part, so the same text stored as ownerPath or as executablePath makes two
    // different evidences.
    auto fields() const {
        return std::tie(signingIdentifier, ownerIdentifier, ownerPath, ownershipProvenance, tokenKind,
                        unresolvedReason, classificationProvenance, executablePath);
    }
    // Texts compare canonically: a path with a composed é equals one written with e plus a
    // combining accent, and their hashes match too.
    friend bool operator==(const TrafficSourceEvidence& a, const TrafficSourceEvidence& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficSourceEvidence> : RecordCoding<TrafficSourceEvidence> {
    // A present member of the wrong type, such as ownerPath false or tokenKind 1, makes the
    // evidence unreadable. A member given as null reads as absent.
    static constexpr auto fields =
        json::fields(optional("signingIdentifier", &TrafficSourceEvidence::signingIdentifier),
                     optional("ownerIdentifier", &TrafficSourceEvidence::ownerIdentifier),
                     optional("ownerPath", &TrafficSourceEvidence::ownerPath),
                     optional("ownershipProvenance", &TrafficSourceEvidence::ownershipProvenance),
                     required("tokenKind", &TrafficSourceEvidence::tokenKind),
                     optional("unresolvedReason", &TrafficSourceEvidence::unresolvedReason),
                     optional("classificationProvenance", &TrafficSourceEvidence::classificationProvenance),
                     optional("executablePath", &TrafficSourceEvidence::executablePath));
};

} // namespace halvern::json
