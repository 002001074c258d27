#pragma once

#include <string>
#include <vector>

namespace halvern {

// The recovery switch: anywhere among the arguments, it makes the launch turn the network filter off
// and quit, and nothing else.
inline constexpr const char* disableNetworkFilterArgument = "--disable-network-filter";

bool isRecoveryLaunch(const std::vector<std::string>& arguments);

} // namespace halvern
