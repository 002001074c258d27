#pragma once

#include "app/automation/controller/NetworkPathMonitor.h"
#include "app/platform/network-path/NetworkPath.h"

#include <QMetaObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace halvern {

// Automation's path monitor over a network path source: started, it hands over the current path at
// once and then every change, on the GUI thread, until cancelled. One per run of the controller.
class NetworkPathSourceMonitor : public NetworkPathMonitor {
public:
    explicit NetworkPathSourceMonitor(app::NetworkPathSource& source) : source(&source) {}
    ~NetworkPathSourceMonitor() override { cancel(); }

    void start(std::function<void(const AutomationNetworkState&)> handler) override;
    void cancel() override;

    // The state automation keeps for a path (no saved network: the Wi-Fi reading adds that).
    static AutomationNetworkState state(const app::NetworkPath& path);

    // Monitors of the system's path (Qt's network information, one source for the process, made on
    // the GUI thread at the first call).
    static std::function<std::unique_ptr<NetworkPathMonitor>()> systemMonitors();

private:
    QPointer<app::NetworkPathSource> source;
    QMetaObject::Connection connection; // GUI thread
};

} // namespace halvern
