#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvern {

// A strings table such as a bundle's InfoPlist.strings: `"key" = "value";` lines (UTF-8 or UTF-16
// with its byte-order mark, comments allowed), or a property list of texts. Bundles come from other
// programs, so the file is read only up to a bound.
inline constexpr std::size_t largestStringsFile = 1024 * 1024;

// The table in the text; nothing when it does not parse.
std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view bytes);

// The table in a file; nothing when it is missing, too large or does not parse.
std::optional<std::map<std::string, std::string>> readStringsTable(const std::filesystem::path& file);

} // namespace halvern
