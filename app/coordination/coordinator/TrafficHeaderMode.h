#pragma once

#include <optional>
#include <string_view>

namespace halvern {

// What the panel header's total shows. The panel alone changes it; it is not stored.
enum class TrafficHeaderMode { total, download, upload };

std::string_view toText(TrafficHeaderMode mode);
std::optional<TrafficHeaderMode> trafficHeaderModeFromText(std::string_view text);

} // namespace halvern
