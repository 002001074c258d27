#pragma once

#include "app/platform/network-path/NetworkPath.h"

#include <QNetworkInformation>

namespace halvern::app {

// The path as Qt's network information reports it (the NetworkManager backend where NetworkManager
// runs): online is Reachability::Online, expensive is metered, Wi-Fi and Ethernet are the transport
// medium. Without any backend the path reads as offline and never changes.
class SystemNetworkPathSource : public NetworkPathSource {
    Q_OBJECT
public:
    explicit SystemNetworkPathSource(QObject* parent = nullptr);

    NetworkPath currentPath() const override;

    // The path the three readings of Qt's network information describe.
    static NetworkPath pathFrom(QNetworkInformation::Reachability reachability,
                                QNetworkInformation::TransportMedium medium, bool metered);

private:
    void update();

    NetworkPath path; // GUI thread
};

} // namespace halvern::app
