/*
 * Builds the string keys that identify an observed process and an ownership candidate, and
 * provides the candidate's JSON coding. processKey("com.example.helper", "/usr/local/bin/helper")
 * gives "com.example.helper|/usr/local/bin/helper". id() appends the candidate owner's bundle
 * identifier and path to that key, each after another "|". Decoding reads every field as required.
 */
#include "extension/ownership/UniversalOwnershipCandidate.h"

namespace halvern {

// Reserves exactly the final length: both parts plus the one separator.
std::string processKey(std::string_view signingIdentifier, std::string_view canonicalExecutablePath) {
    std::string key;
    key.reserve(signingIdentifier.size() + 1 + canonicalExecutablePath.size());
    key.append(signingIdentifier).append("|").append(canonicalExecutablePath);
    return key;
}

// The +2 covers the two separators it adds. One process paired with two different owners gives two
// distinct ids, because the owner's identifier and path end the key.
std::string UniversalOwnershipCandidate::id() const {
    std::string key;
    key.reserve(processKey.size() + candidateOwner.bundleIdentifier.size() + candidateOwner.path.size() + 2);
    key.append(processKey)
        .append("|")
        .append(candidateOwner.bundleIdentifier)
        .append("|")
        .append(candidateOwner.path);
    return key;
}

} // namespace halvern

namespace halvern::json {

// Every key is read as required. confidencePercent is read as a 64-bit integer and the observation
// times as doubles, with the same types the encoder writes.
UniversalOwnershipCandidate Coding<UniversalOwnershipCandidate>::decode(const Value& value) {
    ObjectReader reader(value);
    UniversalOwnershipCandidate candidate;
    candidate.processKey = reader.required<std::string>("processKey");
    candidate.observedProcessIdentifier = reader.required<std::string>("observedProcessIdentifier");
    candidate.observedExecutablePath = reader.required<std::string>("observedExecutablePath");
    candidate.candidateOwner = reader.required<ApplicationOwner>("candidateOwner");
    candidate.confidencePercent = reader.required<std::int64_t>("confidencePercent");
    candidate.signals = reader.required<std::vector<OwnershipEvidenceSignal>>("signals");
    candidate.provenance = reader.required<OwnershipDecisionProvenance>("provenance");
    candidate.firstObservedAt = reader.required<double>("firstObservedAt");
    candidate.lastObservedAt = reader.required<double>("lastObservedAt");
    candidate.state = reader.required<OwnershipCandidateState>("state");
    return candidate;
}

// Writes the same ten keys that decode reads, so the encoder and decoder must change together.
void Coding<UniversalOwnershipCandidate>::encode(Writer& writer,
                                                 const UniversalOwnershipCandidate& candidate) {
    writer.beginObject();
    writer.field("processKey", candidate.processKey);
    writer.field("observedProcessIdentifier", candidate.observedProcessIdentifier);
    writer.field("observedExecutablePath", candidate.observedExecutablePath);
    writer.field("candidateOwner", candidate.candidateOwner);
    writer.field("confidencePercent", candidate.confidencePercent);
    writer.field("signals", candidate.signals);
    writer.field("provenance", candidate.provenance);
    writer.field("firstObservedAt", candidate.firstObservedAt);
    writer.field("lastObservedAt", candidate.lastObservedAt);
    writer.field("state", candidate.state);
    writer.endObject();
}

} // namespace halvern::json
