#pragma once

#include <cstdint>

namespace halvern::codesign {

// What a validity check may skip. The values are those the callers' algorithms name.
enum class ValidityFlags : std::uint32_t {
    none = 0,
    // The bytes of the executable are not hashed against the signed digest.
    doNotValidateExecutable = 2,
    // A bundle's Info.plist on disk is not compared with the signed copy.
    doNotValidateResources = 4,
    // Only the signature block and its signature are checked, then the requirement.
    basicValidateOnly = 6,
};

constexpr ValidityFlags operator|(ValidityFlags a, ValidityFlags b) {
    return static_cast<ValidityFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr bool contains(ValidityFlags flags, ValidityFlags flag) {
    return (static_cast<std::uint32_t>(flags) & static_cast<std::uint32_t>(flag)) ==
           static_cast<std::uint32_t>(flag);
}

} // namespace halvern::codesign
