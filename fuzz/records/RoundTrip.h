#pragma once

#include "foundation/Json.h"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace halvern::fuzzing {

// Whatever decodes must encode again, decode to an equal value and encode to the same text.
template <typename T>
std::optional<T> decodeAndRoundTrip(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::decode<T>(text);
    if (!value) {
        return std::nullopt;
    }
    const auto encoded = json::encode(*value);
    if (!encoded) {
        std::abort();
    }
    const auto again = json::decode<T>(*encoded);
    if (!again || !(*again == *value) || json::encode(*again) != encoded) {
        std::abort();
    }
    return value;
}

template <typename T>
void require(const T& condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace halvern::fuzzing
