#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace halvern {

// 64-bit FNV-1a over bytes; enough spread for hash tables, and stable across runs.
inline std::uint64_t hashBytes(std::string_view bytes, std::uint64_t seed = 0xcbf29ce484222325ULL) {
    std::uint64_t hash = seed;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Accumulates the hash of a sequence of values in order.
class Hasher {
public:
    void combine(std::uint64_t value) {
        // boost-style mixing of a 64-bit value into the state
        state ^= value + 0x9e3779b97f4a7c15ULL + (state << 12) + (state >> 4);
    }
    std::uint64_t finish() const { return state; }

private:
    std::uint64_t state = 0x84222325cbf29ce4ULL;
};

} // namespace halvern
