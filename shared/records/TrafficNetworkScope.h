/*
 * Declares where a connection's remote end lies, the list of all three scopes, and the text
 * conversions that EnumerationCoding uses to read and write them as JSON strings.
 */
#pragma once

#include "foundation/Json.h"

#include <array>
#include <optional>
#include <string_view>

namespace halvern {

// Where the remote end of a connection lies.
enum class TrafficNetworkScope { internet, local, unknown };

// trafficNetworkScopeFromText searches this array, so a new enumerator must appear here and in
// toText before it can be read.
inline constexpr std::array<TrafficNetworkScope, 3> allTrafficNetworkScopes{
    TrafficNetworkScope::internet, TrafficNetworkScope::local, TrafficNetworkScope::unknown};

std::string_view toText(TrafficNetworkScope scope);
std::optional<TrafficNetworkScope> trafficNetworkScopeFromText(std::string_view text);

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<TrafficNetworkScope>
    : EnumerationCoding<TrafficNetworkScope, halvern::trafficNetworkScopeFromText, halvern::toText> {};

} // namespace halvern::json
