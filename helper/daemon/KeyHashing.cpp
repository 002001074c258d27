#include "helper/daemon/KeyHashing.h"

#include "foundation/Text.h"

#include <bit>
#include <cstring>

namespace halvern::keyhashing {
namespace {

constexpr std::uint64_t multiplier = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t highBits = 0x8080808080808080ULL;

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Takes in eight bytes. The multiplication does not wait for the state, so that a long text costs
// about two cycles a word; the final mix spreads what it leaves together.
std::uint64_t step(std::uint64_t h, std::uint64_t word) {
    return std::rotl(h, 29) ^ (word * multiplier);
}

// The last bytes of a text after its whole words: the text's last eight bytes, overlapping the
// words before, when it has that many; else its bytes one by one. No call to copy a few bytes.
std::uint64_t tail(const char* data, std::size_t size, std::size_t left) {
    std::uint64_t chunk = 0;
    if (size >= 8) {
        std::memcpy(&chunk, data + size - 8, 8);
        return chunk;
    }
    for (std::size_t i = 0; i < left; ++i) {
        chunk |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    }
    return chunk;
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
        h = step(h, word);
        p += 8;
        left -= 8;
    }
    if (left > 0) {
        const std::uint64_t word = tail(value.data(), value.size(), left);
        seen |= word;
        h = step(h, word);
    }
    ascii = (seen & highBits) == 0;
    return mix(h);
}

} // namespace

std::uint64_t bytes(std::string_view value) {
    bool ascii = true;
    return bytes(value, ascii);
}

std::uint64_t text(std::string_view value) {
    bool ascii = true;
    const auto hash = bytes(value, ascii);
    if (ascii) {
        return hash;
    }
    const auto canonical = text::canonicalForm(value);
    return bytes(canonical, ascii);
}

namespace {

// Hashes a sequence of texts in one pass, each after its length.
struct TextStream {
    std::uint64_t h = 0x84222325cbf29ce4ULL;
    std::uint64_t seen = 0;

    void word(std::uint64_t value) { h = step(h, value); }
    void add(std::string_view value) {
        word(value.size());
        const char* p = value.data();
        std::size_t left = value.size();
        for (; left >= 8; left -= 8, p += 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            seen |= chunk;
            word(chunk);
        }
        if (left > 0) {
            const std::uint64_t chunk = tail(value.data(), value.size(), left);
            seen |= chunk;
            word(chunk);
        }
    }
    // No length is this large.
    void absent() { word(~std::uint64_t{0}); }
};

// Feeds the owner's texts, each through `form`, to the stream.
template <typename Form>
void feedOwner(TextStream& stream, std::string_view bundleIdentifier,
               const std::optional<TrafficSourceEvidence>& source, const Form& form) {
    auto optional = [&](const std::optional<std::string>& value) {
        if (value) {
            stream.add(form(*value));
        } else {
            stream.absent();
        }
    };
    stream.add(form(bundleIdentifier));
    if (!source) {
        stream.absent();
        return;
    }
    stream.word(1);
    optional(source->signingIdentifier);
    optional(source->ownerIdentifier);
    optional(source->ownerPath);
    optional(source->ownershipProvenance);
    stream.add(form(source->tokenKind));
    optional(source->unresolvedReason);
    optional(source->classificationProvenance);
    optional(source->executablePath);
}

} // namespace

std::uint64_t owner(std::string_view bundleIdentifier, const std::optional<TrafficSourceEvidence>& source) {
    // Nearly always ASCII, hashed as it stands; otherwise every text in its canonical form, which
    // gives an ASCII text's hash to a text canonically equal to it.
    TextStream stream;
    feedOwner(stream, bundleIdentifier, source, [](std::string_view value) { return value; });
    if ((stream.seen & highBits) != 0) {
        stream = TextStream{};
        std::string canonical;
        feedOwner(stream, bundleIdentifier, source, [&](std::string_view value) -> std::string_view {
            canonical = text::canonicalForm(value);
            return canonical;
        });
    }
    return mix(stream.h);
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
