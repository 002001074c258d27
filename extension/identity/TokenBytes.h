#pragma once

#include "foundation/Hashing.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace halvern {

// The raw bytes of an audit token, compared bytewise; the key of the identity caches.
using TokenBytes = std::vector<std::uint8_t>;

struct TokenBytesHash {
    std::size_t operator()(const TokenBytes& bytes) const {
        return hashBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
};

} // namespace halvern
