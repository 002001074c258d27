#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace halvern::files {

// Reads an open file from where it stands to its end, but no more than `limit` bytes; nothing when
// a read fails. Interrupted reads are retried.
std::optional<std::vector<std::uint8_t>> readAtMost(int descriptor, std::size_t limit);

// The whole content of a regular file (symbolic links followed) of at most `maximumBytes` bytes;
// nothing when it is missing, not a regular file, larger, or cannot be read. For files that other
// programs control: a FIFO put in the file's place cannot hold the reader, and a file that grows
// meanwhile is not read past the bound.
std::optional<std::vector<std::uint8_t>> readRegularFile(const std::filesystem::path& file,
                                                         std::size_t maximumBytes);

} // namespace halvern::files
