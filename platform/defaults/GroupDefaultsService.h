#pragma once

#include "platform/defaults/Defaults.h"
#include "platform/defaults/GroupDefaultsProtocol.h"
#include "platform/dispatch/Queue.h"
#include "platform/xpc/Listener.h"

#include <memory>
#include <string>

namespace halvern::defaults {

// Makes in `suite` the one change a client of a defaults service asked for (a call of groupselectors, its
// arguments already checked against the interface): true when it was stored. Nothing but a storable value
// that the client sent reaches the database.
bool applyChange(Defaults& suite, const std::string& selector, const std::vector<xpc::Value>& arguments);

// The group-suite service, hosted by a process that may write the group suite (root in an
// installation). It admits only peers that satisfy `peerRequirement` (the team's signed programs) and are
// one of `callers` (when any are given: the host binds each selector to the programs that may call it),
// and makes their changes as typed values through Defaults, so nothing but a storable value that
// such a program sent reaches the database.
class GroupDefaultsService final : public xpc::ListenerDelegate,
                                   public xpc::ExportedObject,
                                   public std::enable_shared_from_this<GroupDefaultsService> {
public:
    // Gives the container and the database files, where they exist, their owner and modes (an
    // earlier version left them writable by every user), then listens. None when the service's
    // socket cannot be had; the reason is logged.
    static std::shared_ptr<GroupDefaultsService> start(std::string peerRequirement,
                                                       xpc::Callers callers = {});

    // Stops listening; connections already admitted go on.
    void invalidate();

    bool shouldAcceptNewConnection(xpc::Listener& listener,
                                   const std::shared_ptr<xpc::Connection>& connection) override;
    void receive(const std::string& selector, std::vector<xpc::Value> arguments, xpc::Reply reply) override;

    GroupDefaultsService(std::string peerRequirement, xpc::Callers callers);

private:
    const std::string peerRequirement;
    const xpc::Callers callers; // who may call which selector
    const xpc::Interface interface;
    // Every change is made here, one at a time; the suite belongs to it.
    const dispatch::Queue queue{"com.tovesmark.halvern.GroupDefaults"};
    const std::shared_ptr<Defaults> suite;
    // Set once by start().
    std::shared_ptr<xpc::Listener> listener;
};

} // namespace halvern::defaults
