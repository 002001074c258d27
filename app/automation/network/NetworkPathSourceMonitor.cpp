/*
 * Adapts a network path source to automation's monitor. Start attaches a handler to the source's
 * path changes and replays the current path, converting each path into the automation state.
 */
#include "app/automation/network/NetworkPathSourceMonitor.h"

#include "app/platform/network-path/SystemNetworkPathSource.h"

namespace halvern {

void NetworkPathSourceMonitor::start(std::function<void(const AutomationNetworkState&)> handler) {
    // Drops any earlier connection first, so a restarted monitor never feeds two handlers.
    cancel();
    // A destroyed source leaves the pointer null, and nothing is delivered.
    if (!source) {
        return;
    }
    connection = QObject::connect(source, &app::NetworkPathSource::pathChanged,
                                  [handler](const app::NetworkPath& path) { handler(state(path)); });
    handler(state(source->currentPath()));
}

void NetworkPathSourceMonitor::cancel() {
    QObject::disconnect(connection);
}

AutomationNetworkState NetworkPathSourceMonitor::state(const app::NetworkPath& path) {
    AutomationNetworkState state;
    state.online = path.online;
    state.expensive = path.expensive;
    state.constrained = path.constrained;
    state.wifi = path.wifi;
    state.ethernet = path.ethernet;
    return state;
}

} // namespace halvern
