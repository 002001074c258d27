/*
 * Converts the header modes to and from their raw text, and each mode's text is the only input
 * that maps back to that mode.
 */
#include "app/coordination/coordinator/TrafficHeaderMode.h"

namespace halvern {

std::string_view toText(TrafficHeaderMode mode) {
    switch (mode) {
    case TrafficHeaderMode::download:
        return "download";
    case TrafficHeaderMode::upload:
        return "upload";
    case TrafficHeaderMode::total:
        break;
    }
    return "total";
}

// Tries each mode in turn against toText, so the match is exact and case-sensitive.
std::optional<TrafficHeaderMode> trafficHeaderModeFromText(std::string_view text) {
    for (const auto mode : {TrafficHeaderMode::total, TrafficHeaderMode::download, TrafficHeaderMode::upload}) {
        if (toText(mode) == text) {
            return mode;
        }
    }
    return std::nullopt;
}

} // namespace halvern
