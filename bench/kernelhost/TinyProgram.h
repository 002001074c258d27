#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace halvern::testing {

// Writes at `path` a program that needs no loader or library: an ELF file of one loaded segment, readable and
// executable by all, whose `code` starts right after its headers (at 0x400000 + 120) and is run from its first
// byte. Starting it costs the machine little beyond the exec.
void writeTinyProgram(const std::filesystem::path& path, const std::vector<std::uint8_t>& code);

} // namespace halvern::testing
