#pragma once

#include "foundation/Record.h"

#include <filesystem>
#include <optional>
#include <string>

namespace halvern {

// What is known of one process when its owner is to be decided. In memory only.
struct ProcessOwnershipEvidence {
    std::string signingIdentifier;
    // The code's location as code signing gives it (the bundle directory for code in a bundle,
    // otherwise the executable), symbolic links resolved and the path standardised.
    std::filesystem::path executableURL;
    std::optional<std::string> teamIdentifier;
    bool isAppleSigned = false;
    bool isSystemOrigin = false;

    auto fields() const {
        return std::tie(signingIdentifier, executableURL, teamIdentifier, isAppleSigned, isSystemOrigin);
    }
    friend bool operator==(const ProcessOwnershipEvidence& a, const ProcessOwnershipEvidence& b) {
        return sameFields(a, b);
    }
};

} // namespace halvern
