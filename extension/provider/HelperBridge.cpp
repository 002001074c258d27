#include "extension/provider/HelperBridge.h"

#include "platform/dispatch/Queue.h"
#include "platform/xpc/Connection.h"

#include <memory>
#include <mutex>

namespace halvern::bridge {
namespace {

constexpr const char* cocoaErrorDomain = "NSCocoaErrorDomain";

BridgeError connectionError(const xpc::ConnectionError& error) {
    return BridgeError{cocoaErrorDomain, static_cast<std::int64_t>(error.code), error.description};
}

// The state one call shares between its reply, its handlers and its time-out: whichever answers first
// wins, the caller's block runs outside the lock, and the connection is invalidated after it.
template <typename... Answer>
class OnceCompletion {
public:
    OnceCompletion(std::shared_ptr<xpc::Connection> connection, std::function<void(Answer...)> reply)
        : connection(std::move(connection)), reply(std::move(reply)) {}

    void operator()(Answer... answer) {
        std::function<void(Answer...)> caller;
        std::shared_ptr<xpc::Connection> used;
        {
            std::lock_guard lock(mutex);
            if (finished) {
                return;
            }
            finished = true;
            caller = std::move(reply);
            used = std::move(connection);
        }
        if (caller) {
            caller(std::move(answer)...);
        }
        if (used) {
            used->invalidate();
        }
    }

private:
    std::mutex mutex;
    bool finished = false;                       // behind mutex
    std::shared_ptr<xpc::Connection> connection; // behind mutex; released once answered
    std::function<void(Answer...)> reply;        // behind mutex
};

std::shared_ptr<xpc::Connection> helperConnection(const char* selector,
                                                  std::vector<xpc::ValueKind> arguments) {
    auto connection = xpc::Connection::machService(ledgerServiceName);
    xpc::Interface interface;
    interface.add(selector, std::move(arguments));
    connection->setRemoteInterface(std::move(interface));
    connection->setCodeSigningRequirement(helperRequirement);
    return connection;
}

} // namespace

BridgeError helperUnavailableError() {
    return BridgeError{cocoaErrorDomain, 4097, "Halvern traffic helper is unavailable"};
}

void readTrafficAccessRules(RulesReply reply) {
    auto connection = helperConnection(readRulesSelector, {});
    using Completion = OnceCompletion<std::optional<std::vector<std::uint8_t>>>;
    auto completion = std::make_shared<Completion>(connection, std::move(reply));
    std::weak_ptr<Completion> handlers = completion;
    // The handlers hold the completion weakly: the reply and the time-out keep it alive, and the connection
    // keeps no cycle through it.
    const auto fail = [handlers] {
        if (const auto once = handlers.lock()) {
            (*once)(std::nullopt);
        }
    };
    connection->setInterruptionHandler(fail);
    connection->setInvalidationHandler(fail);
    connection->resume();
    const auto proxy = connection->remoteObjectProxy(
        [completion](const xpc::ConnectionError&) { (*completion)(std::nullopt); });
    proxy.call(readRulesSelector, {}, [completion](xpc::Value value) {
        if (const auto* data = value.asData()) {
            (*completion)(*data);
        } else {
            (*completion)(std::nullopt);
        }
    });
    dispatch::Queue::global(dispatch::Priority::utility).asyncAfter(replyTimeout, [completion] {
        (*completion)(std::nullopt);
    });
}

void deliverTrafficLedgerEvents(std::vector<std::uint8_t> events, DeliveryReply reply) {
    auto connection = helperConnection(recordEventsSelector, {xpc::ValueKind::data});
    using Completion = OnceCompletion<bool, std::optional<BridgeError>>;
    auto completion = std::make_shared<Completion>(connection, std::move(reply));
    std::weak_ptr<Completion> handlers = completion;
    const auto fail = [handlers] {
        if (const auto once = handlers.lock()) {
            (*once)(false, helperUnavailableError());
        }
    };
    connection->setInterruptionHandler(fail);
    connection->setInvalidationHandler(fail);
    connection->resume();
    const auto proxy = connection->remoteObjectProxy(
        [completion](const xpc::ConnectionError& error) { (*completion)(false, connectionError(error)); });
    proxy.call(recordEventsSelector, {xpc::Value::data(std::move(events))}, [completion](xpc::Value value) {
        if (value.asBoolean().value_or(false)) {
            (*completion)(true, std::nullopt);
        } else {
            (*completion)(false, helperUnavailableError());
        }
    });
    dispatch::Queue::global(dispatch::Priority::utility).asyncAfter(replyTimeout, [completion] {
        (*completion)(false, helperUnavailableError());
    });
}

} // namespace halvern::bridge
