#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Text as the records compare it: two texts are equal when they are canonically equivalent in
// Unicode. ASCII text, nearly every identifier, takes a byte-for-byte path.
namespace halvern::text {

bool isASCII(std::string_view text);

// The NFC form of UTF-8 text (ill-formed sequences become U+FFFD).
std::string canonicalForm(std::string_view text);

bool canonicallyEqual(std::string_view a, std::string_view b);

// A hash that agrees with canonicallyEqual: it hashes the NFC form.
std::uint64_t canonicalHash(std::string_view text);

// The full Unicode lower-case mapping, independent of locale (U+212A KELVIN SIGN becomes "k").
std::string lowercased(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string repairedUTF8(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view text);

// Length in UTF-16 code units, as the platform's string lengths count.
std::size_t utf16Length(std::string_view text);

// The value of a hexadecimal digit of either letter case, or -1.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace halvern::text
