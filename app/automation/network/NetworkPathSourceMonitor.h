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


private:
    QPointer<app::NetworkPathSource> source;
    QMetaObject::Connection connection; // GUI thread
};

} // namespace halvern
