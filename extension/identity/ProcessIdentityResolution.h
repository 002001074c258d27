#pragma once

#include "extension/identity/SystemServiceUnit.h"
#include "shared/ownership/TrafficSourceIdentity.h"
#include "shared/ownership/UniversalOwnershipCandidate.h"

#include <optional>

namespace halvern {

// The result of one lookup of who a process is.
struct ProcessIdentityResolution {
    TrafficSourceIdentity identity;
    // Present only when the ownership resolver proposed or decided a candidate.
    std::optional<UniversalOwnershipCandidate> ownershipCandidate;
    // The system service the process was seen running in (or none), when that could be told.
    std::optional<SystemUnitSighting> systemUnit = std::nullopt;
};

} // namespace halvern
