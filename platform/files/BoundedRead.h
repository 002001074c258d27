#pragma once

#include "platform/files/RegularFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace halvern::files {

// Reads an open file from where it stands to its end, but no more than `limit` bytes; nothing when
// a read fails. Interrupted reads are retried.
std::optional<std::vector<std::uint8_t>> readAtMost(int descriptor, std::size_t limit);

// The whole content of a regular file of at most `maximumBytes` bytes, opened as RegularFile does;
// nothing when it is missing, not a regular file (or a refused link), larger, or cannot be read.
std::optional<std::vector<std::uint8_t>>
readRegularFile(const std::filesystem::path& file, std::size_t maximumBytes,
                RegularFile::Links links = RegularFile::Links::follow);

} // namespace halvern::files
