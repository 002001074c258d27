// The observed-owner registry document: decoding never crashes; whatever decodes encodes and
// reads back equal, and merging it as the stored copy keeps the maps within their caps and the
// stored user decisions intact.
#include "shared/ownership/ObservedOwnerRegistry.h"

#include <cstdlib>
#include <string_view>

using namespace halvern;

namespace {

// Builds a registry as a running process would hold it: one observation and one automatic
// candidate, both for the same application owner, so the merge has entries of its own to combine
// with the stored ones.
ObservedOwnerRegistry inMemory() {
    ObservedOwnerRegistry registry;
    TrafficSourceIdentity identity;
    identity.signingIdentifier = "com.example.helper";
    identity.owner = ApplicationOwner{"com.example.editor", "/Applications/Editor.app"};
    registry.record(identity);
    UniversalOwnershipCandidate candidate;
    candidate.processKey = "com.example.helper|/opt/helper";
    candidate.observedProcessIdentifier = "com.example.helper";
    candidate.observedExecutablePath = "/opt/helper";
    candidate.candidateOwner = *identity.owner;
    candidate.state = OwnershipCandidateState::automatic;
    registry.recordCandidate(candidate);
    return registry;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto stored =
        json::decode<ObservedOwnerRegistry>(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!stored) {
        return 0;
    }
    const auto text = json::encode(*stored);
    if (!text) {
        std::abort();
    }
    const auto again = json::decode<ObservedOwnerRegistry>(*text);
    if (!again || !(*again == *stored)) {
        std::abort();
    }

    auto merged = inMemory();
    // The decoded document is merged in as the stored copy, and the result stays in merged.
    merged.mergeIntoStored(*stored);
    // A map may exceed ObservedOwnerRegistry::capacity only if the stored document already did.
    // For example, a stored map of capacity + 5 entries allows up to capacity + 5 after the merge,
    // and no more.
    const auto cap = [](std::size_t before) { return std::max(before, ObservedOwnerRegistry::capacity); };
    if (merged.observations.size() > cap(stored->observations.size()) ||
        merged.ownershipCandidates.size() > cap(stored->ownershipCandidates.size())) {
        std::abort();
    }
    // Every candidate whose stored state is a user decision must keep that state after the merge.
    // If the key is missing, at() throws, which also ends the run.
    for (const auto& [key, candidate] : stored->ownershipCandidates) {
        if (isUserDecision(candidate.state) && merged.ownershipCandidates.at(key).state != candidate.state) {
            std::abort();
        }
    }
    return 0;
}
