#pragma once

#include "platform/defaults/Defaults.h"
#include "platform/defaults/GroupDefaultsProtocol.h"
#include "platform/dispatch/Queue.h"
#include "platform/xpc/Listener.h"

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvern::defaults {

// The standard-defaults service, hosted by root next to the group-suite service. It admits only peers that
// satisfy `peerRequirement` (the app) and are one of `callers` when any are given, and changes the protected
// standard defaults of the peer's own user: the user the kernel gave for the peer's socket, so that no
// message can name another user's defaults.
class StandardDefaultsService final : public xpc::ListenerDelegate,
                                      public std::enable_shared_from_this<StandardDefaultsService> {
public:
    // Makes the protected folder when missing, then listens. None when the service's socket cannot be had.
    static std::shared_ptr<StandardDefaultsService> start(std::string peerRequirement,
                                                          xpc::Callers callers = {});

    // Stops listening; connections already admitted go on.
    void invalidate();

    bool shouldAcceptNewConnection(xpc::Listener& listener,
                                   const std::shared_ptr<xpc::Connection>& connection) override;

    // One call of an admitted peer of `user`; answered from the service's queue.
    void receive(uid_t user, const std::string& selector, std::vector<xpc::Value> arguments,
                 xpc::Reply reply);

    StandardDefaultsService(std::string peerRequirement, xpc::Callers callers);

private:
    const std::string peerRequirement;
    const xpc::Callers callers; // who may call which selector
    const xpc::Interface interface;
    // Every change of every user is made here, one at a time.
    const dispatch::Queue queue{"com.tovesmark.halvern.StandardDefaults"};
    // The protected defaults of each user that called; belongs to `queue`.
    std::map<uid_t, std::shared_ptr<Defaults>> suites;
    // Set once by start().
    std::shared_ptr<xpc::Listener> listener;
};

} // namespace halvern::defaults
