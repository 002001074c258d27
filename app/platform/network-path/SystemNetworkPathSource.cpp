/*
 * Turns Qt's network information into a NetworkPath kept on the GUI thread. The constructor makes
 * sure a backend is loaded, connects the three change signals to update and takes a first reading.
 * update recomputes the path through pathFrom and emits pathChanged only when the result differs,
 * so repeated notifications stay silent. If no backend loads, nothing is connected and the path
 * stays the default, offline.
 */
#include "app/platform/network-path/SystemNetworkPathSource.h"

#include "platform/log/Logger.h"

namespace halvern::app {

namespace {

// A function-local static: built on first use and shared by every instance.
const Logger& logger() {
    static const Logger instance("com.tovesmark.halvern", "network-path");
    return instance;
}

} // namespace

SystemNetworkPathSource::SystemNetworkPathSource(QObject* parent) : NetworkPathSource(parent) {
    // Qt keeps one network information object per process; loading it again is harmless. Without
    // NetworkManager (the default backend), any backend that tells reachability will do.
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend() &&
        !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        logger().error("no network information backend: the network path reads as offline");
        return;
    }
    auto* information = QNetworkInformation::instance();
    // All three signals lead to one recomputation that reads all three values again, so the stored
    // path never mixes old and new readings.
    connect(information, &QNetworkInformation::reachabilityChanged, this, &SystemNetworkPathSource::update);
    connect(information, &QNetworkInformation::transportMediumChanged, this, &SystemNetworkPathSource::update);
    connect(information, &QNetworkInformation::isMeteredChanged, this, &SystemNetworkPathSource::update);
    // Set without emitting, since no receiver can be connected while the object is still being
    // built.
    path = pathFrom(information->reachability(), information->transportMedium(), information->isMetered());
}

NetworkPath SystemNetworkPathSource::currentPath() const {
    return path;
}

NetworkPath SystemNetworkPathSource::pathFrom(QNetworkInformation::Reachability reachability,
                                              QNetworkInformation::TransportMedium medium, bool metered) {
    // Only Online counts as online, so Site and Local give false. Any medium other than WiFi or
    // Ethernet, such as Cellular, sets neither flag.
    return {.online = reachability == QNetworkInformation::Reachability::Online,
            .expensive = metered,
            .constrained = false,
            .wifi = medium == QNetworkInformation::TransportMedium::WiFi,
            .ethernet = medium == QNetworkInformation::TransportMedium::Ethernet};
}

void SystemNetworkPathSource::update() {
    auto* information = QNetworkInformation::instance();
    // With no instance there is nothing to read, and the path keeps its last value.
    if (!information) {
        return;
    }
    auto next = pathFrom(information->reachability(), information->transportMedium(), information->isMetered());
    if (next == path) {
        return;
    }
    path = next;
    Q_EMIT pathChanged(path);
}

} // namespace halvern::app
