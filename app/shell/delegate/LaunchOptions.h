#pragma once

#include <string>
#include <vector>

namespace halvern {

// The recovery switch: anywhere among the arguments, it makes the launch turn the network filter off
// and quit, and nothing else.
inline constexpr const char* disableNetworkFilterArgument = "--disable-network-filter";

bool isRecoveryLaunch(const std::vector<std::string>& arguments);

// A recovery launch's output, before Qt starts: its terminal is for the sentence that says what came of it, so
// Halvern's log lines and Qt's messages go to the system log alone; and it shows no window, so it needs no
// display (Qt's offscreen platform), also in a terminal without one.
void prepareRecoveryLaunch();

} // namespace halvern
