#include "app/live-monitor/window/LiveMonitorWindowController.h"

namespace halvern {

LiveMonitorWindowController& LiveMonitorWindowController::shared() {
    static LiveMonitorWindowController controller;
    return controller;
}

void LiveMonitorWindowController::startMonitor(FirewallCoordinator&) {}
void LiveMonitorWindowController::stopMonitor() {}
void LiveMonitorWindowController::show(FirewallCoordinator&, QWidget*) {}
void LiveMonitorWindowController::close() {}
bool LiveMonitorWindowController::containsScreenPoint(QPoint) const {
    return false;
}
void LiveMonitorWindowController::reposition(QWidget*) {}

} // namespace halvern
