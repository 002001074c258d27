#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern {

// The one canonical form of a plain DNS host name: lower case, without one trailing dot, at most
// 253 bytes, labels of 1 to 63 letters, digits and hyphens. Anything else, and numeric
// addresses, give nothing, so that such a text is never stored as a server name.
std::optional<std::string> normalizedHostname(const std::optional<std::string_view>& text);
// The same into `out`, whose storage is reused; false when there is no normal form.
bool normalizeHostname(std::string_view text, std::string& out);

// Whether any byte is other than a to z, 0 to 9, "-" and ".".
bool containsNonHostnameCharacter(std::string_view text);

} // namespace halvern
