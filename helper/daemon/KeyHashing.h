#pragma once

#include "shared/records/TrafficConnectionContext.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Hashes of the keys of the helper's tables, computed on every recorded event: several times faster
// than the records' own hashing, and like it consistent with their equality (texts by canonical
// equivalence: ASCII texts hash their bytes, others their canonical form's).
namespace halvern::keyhashing {

std::uint64_t text(std::string_view value);

// The bytes as they stand, for tables whose texts are the same only when their bytes are.
std::uint64_t bytes(std::string_view value);

inline std::uint64_t combine(std::uint64_t seed, std::uint64_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

inline std::uint64_t optionalText(const std::optional<std::string>& value) {
    return value ? combine(1, text(*value)) : 0;
}

// An owner of the ledger: a traffic identifier with its source evidence.
std::uint64_t owner(std::string_view bundleIdentifier, const std::optional<TrafficSourceEvidence>& source);

// Every field of the connection but its host name, which the callers hash on their own.
std::uint64_t connectionWithoutHostname(const TrafficConnectionContext& connection);

} // namespace halvern::keyhashing
