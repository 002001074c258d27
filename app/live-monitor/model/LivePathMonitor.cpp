/*
 * Maps Qt's network reachability onto the live monitor's path statuses and hands them to a
 * handler, first the current value at once and then each change.
 */
#include "app/live-monitor/model/LivePathMonitor.h"

#include "app/live-monitor/model/LiveMonitorCoordinator.h"

#include <QNetworkInformation>

namespace halvern {
namespace {

// Local and Site count as unsatisfied along with Disconnected; Unknown falls through to
// requiresConnection.
LivePathStatus statusOf(QNetworkInformation::Reachability reachability) {
    switch (reachability) {
    case QNetworkInformation::Reachability::Online:
        return LivePathStatus::satisfied;
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
        return LivePathStatus::unsatisfied;
    case QNetworkInformation::Reachability::Unknown:
        break;
    }
    return LivePathStatus::requiresConnection;
}

} // namespace

void startSystemPathMonitor(std::function<void(LivePathStatus)> handler) {
    // Without a backend that offers reachability, the handler is never called.
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        return;
    }
    auto* information = QNetworkInformation::instance();
    handler(statusOf(information->reachability()));
    // The connection's context is the shared instance, so the lambda and its copy of the handler
    // stay connected for as long as that instance lives.
    QObject::connect(information, &QNetworkInformation::reachabilityChanged, information,
                     [handler](QNetworkInformation::Reachability reachability) { handler(statusOf(reachability)); });
}

} // namespace halvern
