#pragma once

// STAND-IN until the live monitor's window is built: the entry points the shell calls exist and do
// nothing visible. The live monitor's own window controller replaces this folder.

#include <QPoint>

class QWidget;

namespace halvern {

class FirewallCoordinator;

class LiveMonitorWindowController {
public:
    static LiveMonitorWindowController& shared();

    // Starts and stops the monitor's sampling (here: nothing runs).
    void startMonitor(FirewallCoordinator& firewall);
    void stopMonitor();

    void show(FirewallCoordinator& firewall, QWidget* host);
    void close();
    bool isVisible() const { return false; }
    bool containsScreenPoint(QPoint point) const;
    void reposition(QWidget* window);
};

} // namespace halvern
