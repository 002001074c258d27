#pragma once

#include <cstddef>
#include <string_view>

// How profile names are measured: in user-perceived characters (extended grapheme clusters), with
// white space and line breaks trimmed as the platform's text trimming does.
namespace halvern {

// The text without white space and line breaks at either end: space separators, tab, U+000A to
// U+000D, U+0085, and the line and paragraph separators.
std::string_view trimmedWhiteSpace(std::string_view text);

// Whether the text has more than `limit` extended grapheme clusters; stops counting past the limit.
bool characterCountExceeds(std::string_view text, std::size_t limit);

} // namespace halvern
