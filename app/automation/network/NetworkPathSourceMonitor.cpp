#include "app/automation/network/NetworkPathSourceMonitor.h"

#include "app/platform/network-path/SystemNetworkPathSource.h"

namespace halvern {

void NetworkPathSourceMonitor::start(std::function<void(const AutomationNetworkState&)> handler) {
    cancel();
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

std::function<std::unique_ptr<NetworkPathMonitor>()> NetworkPathSourceMonitor::systemMonitors() {
    return [] {
        // Kept for the process: Qt's network information is one object per process anyway.
        static auto* const source = new app::SystemNetworkPathSource();
        return std::make_unique<NetworkPathSourceMonitor>(*source);
    };
}

} // namespace halvern
