#pragma once

#include "app/automation/decision/AutomationDecision.h"

#include <functional>

namespace halvern {

// Watches the system's current network path. The automation controller makes a new monitor for each
// run and cancels it when it stops.
class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor() = default;

    // Starts delivering the path: `handler` gets the state of every new path (savedNetworkID always
    // absent), on any thread, from now until cancel().
    virtual void start(std::function<void(const AutomationNetworkState&)> handler) = 0;
    // Stops delivering; a path already on its way may still arrive.
    virtual void cancel() = 0;
};

} // namespace halvern
