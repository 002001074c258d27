#pragma once

#include <string_view>

// The team the project's programs are signed under and the programs' identifiers, as the build defines
// them once.
namespace halvern::identifiers {

inline constexpr std::string_view team = HALVERN_TEAM_IDENTIFIER;
inline constexpr std::string_view application = HALVERN_APPLICATION_IDENTIFIER;
inline constexpr std::string_view extension = HALVERN_EXTENSION_IDENTIFIER;
inline constexpr std::string_view helper = HALVERN_HELPER_IDENTIFIER;

} // namespace halvern::identifiers
