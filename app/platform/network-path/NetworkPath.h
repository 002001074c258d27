#pragma once

#include <QObject>

namespace halvern::app {

// What the system says of the network path in use: the flags automation chooses profiles by.
struct NetworkPath {
    // The path can carry traffic.
    bool online = false;
    // A metered connection or a hotspot.
    bool expensive = false;
    // Low Data Mode. Linux has no such mode, so the system source always reports false.
    bool constrained = false;
    bool wifi = false;
    bool ethernet = false;

    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// The current network path and its changes. Lives on the GUI thread: currentPath() never blocks, and
// pathChanged is emitted there whenever the path differs from the one last reported.
class NetworkPathSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual NetworkPath currentPath() const = 0;

Q_SIGNALS:
    void pathChanged(const halvern::app::NetworkPath& path);
};

} // namespace halvern::app

Q_DECLARE_METATYPE(halvern::app::NetworkPath)
