#pragma once

#include "helper/daemon/FilterConfigurationKeeper.h"
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/xpc/Interface.h"
#include "platform/xpc/Listener.h"

#include <memory>
#include <string>

namespace halvern {

// Hands each call of a connection to the daemon (or, for the filter configuration, its keeper) and its answer
// back as the reply.
class TrafficBridgeExportedObject final : public xpc::ExportedObject {
public:
    TrafficBridgeExportedObject(std::shared_ptr<TrafficLedgerDaemon> ledger,
                                std::shared_ptr<FilterConfigurationKeeper> filterConfiguration)
        : ledger(std::move(ledger)), filterConfiguration(std::move(filterConfiguration)) {}

    void receive(const std::string& selector, std::vector<xpc::Value> arguments, xpc::Reply reply) override;
    // The extension's poll of the rules, while they are unchanged.
    bool answerAtOnce(const std::string& selector, const std::vector<xpc::Value>& arguments,
                      const xpc::Reply& reply) override;

private:
    const std::shared_ptr<TrafficLedgerDaemon> ledger;
    const std::shared_ptr<FilterConfigurationKeeper> filterConfiguration;
};

// The delegate of one of the helper's listeners: every connection gets the listener's peer
// requirement and its callers (who may call which selector), which the connection checks before it delivers
// anything, and the daemon as its exported object. The helper checks nothing more of its own.
class TrafficBridgeListener final : public xpc::ListenerDelegate {
public:
    TrafficBridgeListener(std::shared_ptr<TrafficLedgerDaemon> ledger, std::string clientRequirement,
                          xpc::Interface interface, xpc::Callers callers,
                          std::shared_ptr<FilterConfigurationKeeper> filterConfiguration =
                              std::make_shared<FilterConfigurationKeeper>());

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
