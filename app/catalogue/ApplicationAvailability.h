#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern {

// What the application history knows of an application's presence. Stored by its case name.
enum class ApplicationAvailability { unknown, available, checking, notInstalled, unavailable, runningWithoutFiles };

std::string_view toText(ApplicationAvailability availability);
std::optional<ApplicationAvailability> applicationAvailabilityFromText(std::string_view text);

// The status text of an availability in the interface language at the moment of the call; nothing
// for `unknown` and `available`.
std::optional<std::string> label(ApplicationAvailability availability);

} // namespace halvern
