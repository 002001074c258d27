#pragma once

#include <functional>

namespace halvern {

enum class LivePathStatus;

// Follows the system's network reachability (QNetworkInformation): online is a satisfied path, a
// known lack of the internet an unsatisfied one, an unknown state one that requires a connection.
// The handler hears the current status at once and every change after; nothing when the system
// offers no reachability information. GUI thread.
void startSystemPathMonitor(std::function<void(LivePathStatus)> handler);

} // namespace halvern
