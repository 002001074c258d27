#pragma once

#include "foundation/Uuid.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halvern {

// Flow identifiers are random UUIDs: their own bits spread well, so the tables keyed by them on the new-flow
// path hash them with two loads instead of a byte-by-byte hash.
struct FlowIdentifierHash {
    std::size_t operator()(const Uuid& identifier) const noexcept {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        std::memcpy(&high, identifier.bytes.data(), 8);
        std::memcpy(&low, identifier.bytes.data() + 8, 8);
        return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
    }
};

} // namespace halvern
