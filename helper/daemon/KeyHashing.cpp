#include "helper/daemon/KeyHashing.h"

#include "shared/foundation/Text.h"

#include <cstring>

namespace halvern::keyhashing {
namespace {

constexpr std::uint64_t multiplier = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t highBits = 0x8080808080808080ULL;

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// Hashes the bytes eight at a time; `ascii` tells whether every byte was below 0x80.
std::uint64_t bytes(std::string_view value, bool& ascii) {
    std::uint64_t h = 0x84222325cbf29ce4ULL ^ value.size();
    std::uint64_t seen = 0;
    const char* p = value.data();
    std::size_t left = value.size();
    while (left >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        seen |= word;
        h = (h ^ word) * multiplier;
        h ^= h >> 29;
        p += 8;
        left -= 8;
    }
    if (left > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, left);
        seen |= word;
        h = (h ^ word) * multiplier;
        h ^= h >> 29;
    }
    ascii = (seen & highBits) == 0;
    return mix(h);
}

} // namespace

std::uint64_t text(std::string_view value) {
    bool ascii = true;
    const auto hash = bytes(value, ascii);
    if (ascii) {
        return hash;
    }
    const auto canonical = text::canonicalForm(value);
    return bytes(canonical, ascii);
}

std::uint64_t evidence(const std::optional<TrafficSourceEvidence>& source) {
    if (!source) {
        return 0;
    }
    std::uint64_t h = 1;
    h = combine(h, optionalText(source->signingIdentifier));
    h = combine(h, optionalText(source->ownerIdentifier));
    h = combine(h, optionalText(source->ownerPath));
    h = combine(h, optionalText(source->ownershipProvenance));
    h = combine(h, text(source->tokenKind));
    h = combine(h, optionalText(source->unresolvedReason));
    h = combine(h, optionalText(source->classificationProvenance));
    h = combine(h, optionalText(source->executablePath));
    return h;
}

std::uint64_t connectionWithoutHostname(const TrafficConnectionContext& connection) {
    auto number = [](const std::optional<std::uint32_t>& value) -> std::uint64_t {
        return value ? (std::uint64_t{1} << 32) | *value : 0;
    };
    std::uint64_t h = static_cast<std::uint64_t>(connection.scope) + 7;
    h = combine(h, number(connection.processID));
    h = combine(h, number(connection.processGeneration));
    h = combine(h, number(connection.ownerProcessID));
    h = combine(h, number(connection.ownerProcessGeneration));
    h = combine(h, optionalText(connection.networkID));
    return h;
}

} // namespace halvern::keyhashing
