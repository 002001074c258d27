/*
 * Turns calls that arrive on a helper connection into calls on the ledger daemon or on the
 * filter-configuration keeper. Arguments are unpacked from XPC values with lenient defaults. Each
 * daemon answer is wrapped in a reply adapter that converts it back into an XPC value. The
 * listener gives every accepted connection the same requirement, callers and interface, plus one
 * shared exported object. answerAtOnce answers a rules poll directly when the named revision is
 * already served.
 */
#include "helper/daemon/TrafficBridgeListener.h"

#include "shared/bridge/TrafficBridgeContract.h"

#include <cstring>

namespace halvern {
namespace {

namespace selectors = trafficbridge::selectors;

// A data argument as bytes; nil gives none, which no decoder takes.
std::string bytesOf(const xpc::Value& value) {
    const auto* data = value.asData();
    return data == nullptr ? std::string() : std::string(data->begin(), data->end());
}

double realOf(const xpc::Value& value) {
    // A missing or non-real time becomes 0.
    return value.asReal().value_or(0);
}

TrafficLedgerDaemon::BooleanReply booleanReply(xpc::Reply reply) {
    // The reply handle is moved into the callback, which the daemon calls with its answer.
    return [reply = std::move(reply)](bool answer) { reply(xpc::Value::boolean(answer)); };
}

// JSON bytes as data; nothing as nil.
xpc::Value dataValue(const std::optional<std::string>& answer) {
    return answer ? xpc::Value::data(xpc::Data(answer->begin(), answer->end())) : xpc::Value();
}

TrafficLedgerDaemon::DataReply dataReply(xpc::Reply reply) {
    return [reply = std::move(reply)](std::optional<std::string> answer) { reply(dataValue(answer)); };
}

// YES when the revision the reader named is the one served; otherwise the document, as an unnamed read.
TrafficLedgerDaemon::RulesReply rulesReply(xpc::Reply reply) {
    return [reply = std::move(reply)](TrafficLedgerDaemon::RulesAnswer answer) {
        // An unchanged answer is sent as YES. Otherwise the document is sent as data, or nil when
        // there is none.
        reply(answer.unchanged ? xpc::Value::boolean(true) : dataValue(answer.document));
    };
}

} // namespace

void TrafficBridgeExportedObject::receive(const std::string& selector, std::vector<xpc::Value> arguments,
                                          xpc::Reply reply) {
    // The connection delivers only calls whose selector and argument kinds its interface holds.
    if (selector == selectors::recordLedgerEvents) {
        ledger->recordLedgerEvents(bytesOf(arguments[0]), booleanReply(std::move(reply)));
    } else if (selector == selectors::usage) {
        ledger->usageSince(realOf(arguments[0]), realOf(arguments[1]), dataReply(std::move(reply)));
    } else if (selector == selectors::networkUsage) {
        // A network name that is not text gets a nil reply at once, without reaching the daemon.
        const auto* network = arguments[0].asText();
        if (network == nullptr) {
            reply(xpc::Value());
            return;
        }
        ledger->networkUsage(*network, realOf(arguments[1]), realOf(arguments[2]),
                             dataReply(std::move(reply)));
    } else if (selector == selectors::liveUsage) {
        ledger->liveUsageSince(realOf(arguments[0]), realOf(arguments[1]), dataReply(std::move(reply)));
    } else if (selector == selectors::trafficDetails) {
        ledger->trafficDetails(bytesOf(arguments[0]), realOf(arguments[1]), realOf(arguments[2]),
                               dataReply(std::move(reply)));
    } else if (selector == selectors::resetLedger) {
        ledger->resetLedger(booleanReply(std::move(reply)));
    } else if (selector == selectors::readBlockedRules) {
        ledger->readBlockedRules(dataReply(std::move(reply)));
    } else if (selector == selectors::readBlockedRulesUnlessRevision) {
        const auto* held = arguments[0].asText();
        // A revision that is not text is passed as an empty string instead of failing the call.
        ledger->readBlockedRulesUnlessRevision(held != nullptr ? *held : std::string(),
                                               rulesReply(std::move(reply)));
    } else if (selector == selectors::publishBlockedRules) {
        ledger->publishBlockedRules(bytesOf(arguments[0]), booleanReply(std::move(reply)));
    } else if (selector == selectors::clearDomainHistory) {
        ledger->clearDomainHistory(booleanReply(std::move(reply)));
    } else if (selector == selectors::saveFilterConfiguration) {
        // Only this selector goes to the keeper. A selector that matches none of these branches
        // gets no reply here.
        filterConfiguration->save(bytesOf(arguments[0]), booleanReply(std::move(reply)));
    }
}

bool TrafficBridgeExportedObject::answerAtOnce(const std::string& selector,
                                               const std::vector<xpc::Value>& arguments,
                                               const xpc::Reply& reply) {
    if (selector != selectors::readBlockedRulesUnlessRevision) {
        return false;
    }
    const auto* held = arguments[0].asText();
    // Only a text revision that the daemon serves at this moment is answered here. Anything else
    // returns false.
    if (held == nullptr || !ledger->servesRevisionNow(*held)) {
        return false;
    }
    // Answers YES, with no document, through the same adapter the daemon path uses.
    rulesReply(reply)(TrafficLedgerDaemon::RulesAnswer{true, std::nullopt});
    return true;
}

TrafficBridgeListener::TrafficBridgeListener(std::shared_ptr<TrafficLedgerDaemon> ledger,
                                             std::string clientRequirement, xpc::Interface interface,
                                             xpc::Callers callers,
                                             std::shared_ptr<FilterConfigurationKeeper> filterConfiguration)
    : ledger(ledger), clientRequirement(std::move(clientRequirement)), interface(std::move(interface)),
      callers(std::move(callers)),
      exported(std::make_shared<TrafficBridgeExportedObject>(std::move(ledger), std::move(filterConfiguration))) {}

bool TrafficBridgeListener::shouldAcceptNewConnection(xpc::Listener&,
                                                      const std::shared_ptr<xpc::Connection>& connection) {
    // Everything is set before resume(), since resume lets the connection start delivering calls.
    // Every connection shares the one exported object.
    connection->setCodeSigningRequirement(clientRequirement);
    connection->setCallers(callers);
    connection->setExportedInterface(interface);
    connection->setExportedObject(exported);
    connection->resume();
    // Every connection is accepted. Rejection is left to the requirement and callers checks set
    // above.
    return true;
}

} // namespace halvern
