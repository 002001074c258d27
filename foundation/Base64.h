#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Standard Base64 (RFC 4648 alphabet, with padding), as byte strings are written in JSON.
namespace halvern::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Strict: the text's length is a multiple of four, padding only at the end, no other characters.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

} // namespace halvern::base64
