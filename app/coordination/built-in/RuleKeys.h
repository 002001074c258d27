#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern::app {
class Settings;
}

// The standard-defaults keys of the user's decisions.
namespace halvern {

// A row's decision is a Boolean under this prefix followed by the row's identifier (true: allowed).
inline constexpr std::string_view ruleKeyPrefix = "halvern.rule.";
// Whether applications without a decision of their own are allowed.
inline constexpr const char* newApplicationsAllowedKey = "halvern.newApplications.allowed";
// The applications the user added, one JSON array.
inline constexpr const char* addedApplicationsKey = "halvern.addedApplications";

std::string ruleKey(std::string_view identifier);

// The decision stored for an identifier; a value of another type counts as none.
std::optional<bool> storedRule(const app::Settings& standardDefaults, std::string_view identifier);

} // namespace halvern
