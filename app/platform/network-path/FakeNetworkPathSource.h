#pragma once

#include "app/platform/network-path/NetworkPath.h"

namespace halvern::app {

// A path source for tests: the test sets the path, and a change is signalled as the system's would be.
class FakeNetworkPathSource : public NetworkPathSource {
    Q_OBJECT
public:
    explicit FakeNetworkPathSource(NetworkPath initial = {}, QObject* parent = nullptr)
        : NetworkPathSource(parent), path(initial) {}

    NetworkPath currentPath() const override { return path; }

    // Emits pathChanged when the path differs from the current one.
    void setPath(const NetworkPath& next) {
        if (next == path) {
            return;
        }
        path = next;
        Q_EMIT pathChanged(path);
    }

private:
    NetworkPath path; // GUI thread
};

} // namespace halvern::app
