/*
 * Converts bytes to standard Base64 text with '=' padding, and converts such text back to bytes,
 * refusing anything malformed. A table built at compile time maps each alphabet character to its
 * 6-bit value and every other byte to -1, so decode checks a character and finds its value in one
 * lookup. encode packs each three bytes into a 24-bit group and writes four characters for it.
 * decode reverses this and checks the length, where padding sits and each character.
 */
#include "foundation/Base64.h"

#include <array>

namespace halvern::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Runs at compile time. Starting every entry at -1 lets decode reject any byte outside the
// alphabet, non-ASCII bytes included.
constexpr std::array<int8_t, 256> decodingTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) {
        entry = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr auto decoding = decodingTable();

} // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Each started group of three bytes takes four characters, so 4 bytes reserve (4 + 2) / 3 * 4
    // = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // For example, the bytes 0x4D 0x61 0x6E give the group 0x4D616E, whose 6-bit pieces 19,
        // 22, 5 and 46 become "TWFu".
        const uint32_t group = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        out.push_back(alphabet[group & 63]);
    }
    // The one or two leftover bytes are zero-filled on the right. One byte yields two characters
    // and "==", and two bytes yield three characters and "=".
    const auto rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t group = uint32_t(bytes[i]) << 16;
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const uint32_t group = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    // Empty text passes this check and decodes to an empty vector.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    // With padding this reserves up to two bytes more than are needed.
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=') {
                // Padding only in the last group, only in its last two places, and nothing after it.
                if (!last || j < 2) {
                    return std::nullopt;
                }
                ++padding;
                values[j] = 0;
                continue;
            }
            // A character after '=' is refused, as in "ab=c".
            if (padding > 0) {
                return std::nullopt;
            }
            values[j] = decoding[static_cast<unsigned char>(c)];
            if (values[j] < 0) {
                return std::nullopt;
            }
        }
        const uint32_t group = (uint32_t(values[0]) << 18) | (uint32_t(values[1]) << 12) |
                               (uint32_t(values[2]) << 6) | uint32_t(values[3]);
        out.push_back(static_cast<uint8_t>(group >> 16));
        // One '=' leaves two bytes in the group and "==" leaves one, so "TQ==" decodes to the
        // single byte 0x4D.
        if (padding < 2) {
            out.push_back(static_cast<uint8_t>(group >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<uint8_t>(group));
        }
    }
    return out;
}

} // namespace halvern::base64
