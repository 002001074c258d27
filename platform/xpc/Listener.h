#pragma once

#include "platform/xpc/Connection.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace halvern::xpc {

class Listener;

// Decides on each new connection of a listener: configure it (requirement, exported interface and object),
// resume it and answer true; false closes it.
class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(Listener& listener,
                                           const std::shared_ptr<Connection>& connection) = 0;
};

// Listens on a named service: the socket systemd handed over for it (see launch::listeningSocket), or else
// the Unix socket of that name in the runtime folder (made if missing), bound at creation, mode 0666. Clients
// that connect before resume() wait in the backlog. The listener holds its delegate weakly; a delegate that
// is gone refuses.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    // None when the socket cannot be had (another listener is live on it, the folder cannot be made, ...);
    // the reason is logged. The socket has `socketMode` from before anyone can connect to it.
    static std::shared_ptr<Listener> machService(std::string serviceName, mode_t socketMode = 0666);

    ~Listener();

    const std::string& serviceName() const { return name; }

    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
    // Starts accepting connections; further calls do nothing.
    void resume();
    // Stops accepting and closes the socket; connections already accepted go on.
    void invalidate();

    // The implementation's own; not for callers.
    struct State;
    Listener(std::string name, std::shared_ptr<State> state);

private:
    std::string name;
    std::shared_ptr<State> state;
};

} // namespace halvern::xpc
