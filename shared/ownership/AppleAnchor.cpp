/*
 * Builds the "anchor apple" requirement once and checks code against it under basic validation
 * only.
 */
#include "shared/ownership/AppleAnchor.h"

#include <optional>

namespace halvern {

const codesign::Requirement* appleAnchorRequirement() {
    // A function-local static is built once, on first call; a failed build stays absent for the
    // process.
    static const std::optional<codesign::Requirement> requirement =
        codesign::Requirement::createWithString("anchor apple");
    return requirement ? &*requirement : nullptr;
}

bool isAppleSigned(const codesign::StaticCode& code) {
    const auto* requirement = appleAnchorRequirement();
    // Without a requirement, code never counts as Apple-signed.
    return requirement != nullptr && code.checkValidity(codesign::ValidityFlags::basicValidateOnly,
                                                        requirement) == codesign::Status::success;
}

} // namespace halvern
