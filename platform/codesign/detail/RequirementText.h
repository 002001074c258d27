#pragma once

#include <string>
#include <string_view>

namespace halvern::codesign::detail {

// A string of the requirement language that stands for exactly `value`: double-quoted, with '"'
// and '\' escaped by a backslash.
std::string quotedText(std::string_view value);

} // namespace halvern::codesign::detail
