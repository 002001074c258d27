#include "extension/provider/HelperBridge.h"

#include "shared/bridge/TrafficBridgeCall.h"

namespace halvern::bridge {
namespace {

constexpr const char* cocoaErrorDomain = "NSCocoaErrorDomain";

using trafficbridge::CallFailure;
using trafficbridge::CallOutcome;

} // namespace

BridgeError helperUnavailableError() {
    return BridgeError{cocoaErrorDomain, 4097, "Halvern traffic helper is unavailable"};
}

void readTrafficAccessRules(RulesReply reply) {
    // Over a kept connection of its own, as the poll's: never destroyed, so that no call in flight outlives
    // it at exit.
    static auto* const rulesReads =
        new trafficbridge::KeptHelperCall(trafficbridge::Service::ledger, trafficbridge::selectors::readBlockedRules);
    rulesReads->call({}, replyTimeout, [reply = std::move(reply)](CallOutcome outcome) {
        const auto* value = std::get_if<xpc::Value>(&outcome);
        const auto* data = value != nullptr ? value->asData() : nullptr;
        if (data != nullptr) {
            reply(*data);
        } else {
            reply(std::nullopt);
        }
    });
}

void readTrafficAccessRulesUnlessRevision(const std::string& heldRevision, RulesAnswerReply reply) {
    // The rules are read several times a second: over one kept connection, the reply handled where it arrives
    // (the reply's handler only hands a changed document on). Never destroyed, so that no call in flight
    // outlives it at exit.
    static auto* const rulesReads = new trafficbridge::KeptHelperCall(
        trafficbridge::Service::ledger, trafficbridge::selectors::readBlockedRulesUnlessRevision,
        trafficbridge::WhenConnectionFails::fail, trafficbridge::ReplyHandling::onArrival);
    std::vector<xpc::Value> arguments{xpc::Value::text(heldRevision)};
    rulesReads->call(std::move(arguments), replyTimeout, [reply = std::move(reply)](CallOutcome outcome) {
        const auto* value = std::get_if<xpc::Value>(&outcome);
        RulesAnswer answer;
        if (value != nullptr) {
            // Only YES says that nothing changed; any other value but data is no document.
            answer.unchanged = value->asBoolean().value_or(false);
            if (const auto* data = value->asData()) {
                answer.document = *data;
            }
        }
        reply(std::move(answer));
    });
}

void deliverTrafficLedgerEvents(std::vector<std::uint8_t> events, DeliveryReply reply) {
    std::vector<xpc::Value> arguments{xpc::Value::data(std::move(events))};
    trafficbridge::callHelper(
        trafficbridge::Service::ledger, trafficbridge::selectors::recordLedgerEvents, std::move(arguments),
        replyTimeout, [reply = std::move(reply)](CallOutcome outcome) {
            if (const auto* value = std::get_if<xpc::Value>(&outcome)) {
                if (value->asBoolean().value_or(false)) {
                    reply(true, std::nullopt);
                } else {
                    reply(false, helperUnavailableError());
                }
                return;
            }
            const auto& failure = std::get<CallFailure>(outcome);
            if (failure.reason == CallFailure::Reason::interrupted && failure.connectionError) {
                const auto& error = *failure.connectionError;
                reply(false, BridgeError{cocoaErrorDomain, static_cast<std::int64_t>(error.code),
                                         error.description});
            } else {
                reply(false, helperUnavailableError());
            }
        });
}

} // namespace halvern::bridge
