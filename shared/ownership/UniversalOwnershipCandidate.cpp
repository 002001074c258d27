/*
 * Builds the text keys that name an observed process and one candidate owner of it, with '|'
 * between parts; a candidate's key starts with its own stored process key.
 */
#include "shared/ownership/UniversalOwnershipCandidate.h"

namespace halvern {

std::string processKey(std::string_view signingIdentifier, std::string_view canonicalExecutablePath) {
    std::string key;
    key.reserve(signingIdentifier.size() + 1 + canonicalExecutablePath.size());
    key.append(signingIdentifier).append("|").append(canonicalExecutablePath);
    return key;
}

std::string UniversalOwnershipCandidate::id() const {
    std::string key;
    // The extra two bytes are the two separators.
    key.reserve(processKey.size() + candidateOwner.bundleIdentifier.size() + candidateOwner.path.size() + 2);
    key.append(processKey)
        .append("|")
        .append(candidateOwner.bundleIdentifier)
        .append("|")
        .append(candidateOwner.path);
    return key;
}

} // namespace halvern
