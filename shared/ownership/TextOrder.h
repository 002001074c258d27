#pragma once

#include <string_view>

namespace halvern {

// Unicode text order: by scalar values after canonical (NFC) normalisation, which for ASCII text
// is plain byte order. Case-sensitive.
bool textPrecedes(std::string_view a, std::string_view b);

} // namespace halvern
