#pragma once

#include "platform/codesign/Requirement.h"
#include "platform/codesign/StaticCode.h"

namespace halvern {

// The requirement "anchor apple", built once per process on first use; null when it cannot be
// built, and then nothing counts as Apple-signed.
const codesign::Requirement* appleAnchorRequirement();

// Whether code satisfies "anchor apple" under basic validation only.
bool isAppleSigned(const codesign::StaticCode& code);

} // namespace halvern
