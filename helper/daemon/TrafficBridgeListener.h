#pragma once

#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/xpc/Interface.h"
#include "platform/xpc/Listener.h"

#include <memory>
#include <string>

namespace halvern {

// Hands each call of a connection to the daemon and its answer back as the reply.
class TrafficBridgeExportedObject final : public xpc::ExportedObject {
public:
    explicit TrafficBridgeExportedObject(std::shared_ptr<TrafficLedgerDaemon> ledger)
        : ledger(std::move(ledger)) {}

    void receive(const std::string& selector, std::vector<xpc::Value> arguments, xpc::Reply reply) override;

private:
    const std::shared_ptr<TrafficLedgerDaemon> ledger;
};

// The delegate of one of the helper's listeners: every connection gets the listener's peer
// requirement and its callers (who may call which selector), which the connection checks before it delivers
// anything, and the daemon as its exported object. The helper checks nothing more of its own.
class TrafficBridgeListener final : public xpc::ListenerDelegate {
public:
    TrafficBridgeListener(std::shared_ptr<TrafficLedgerDaemon> ledger, std::string clientRequirement,
                          xpc::Interface interface, xpc::Callers callers);

    bool shouldAcceptNewConnection(xpc::Listener& listener,
                                   const std::shared_ptr<xpc::Connection>& connection) override;

    // Never change after creation, so connections of both listeners may read them at once.
    const std::shared_ptr<TrafficLedgerDaemon> ledger;
    const std::string clientRequirement;
    const xpc::Interface interface;
    const xpc::Callers callers;

private:
    const std::shared_ptr<TrafficBridgeExportedObject> exported;
};

} // namespace halvern
