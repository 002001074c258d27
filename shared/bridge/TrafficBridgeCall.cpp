#include "shared/bridge/TrafficBridgeCall.h"

#include "platform/dispatch/Queue.h"

#include <memory>
#include <mutex>

namespace halvern::trafficbridge {
namespace {

// The state one call shares between its reply, its handlers and its time-out: whichever answers first
// wins, the caller's block runs outside the lock, and the connection is invalidated after it.
class OnceCompletion {
public:
    OnceCompletion(std::shared_ptr<xpc::Connection> connection, CallReply reply)
        : connection(std::move(connection)), reply(std::move(reply)) {}

    void operator()(CallOutcome outcome) {
        CallReply caller;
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
            caller(std::move(outcome));
        }
        if (used) {
            used->invalidate();
        }
    }

private:
    std::mutex mutex;
    bool finished = false;                       // behind mutex
    std::shared_ptr<xpc::Connection> connection; // behind mutex; released once answered
    CallReply reply;                             // behind mutex
};

CallFailure failure(CallFailure::Reason reason, std::optional<xpc::ConnectionError> error = std::nullopt) {
    return CallFailure{reason, std::move(error)};
}

} // namespace

void callHelper(Service service, const std::string& selector, std::vector<xpc::Value> arguments,
                double timeout, CallReply reply) {
    const auto kinds = argumentKinds(selector);
    if (!kinds) {
        reply(failure(CallFailure::Reason::unreachable));
        return;
    }
    auto connection = xpc::Connection::machService(serviceName(service));
    connection->setRemoteInterface(xpc::Interface().add(selector, *kinds));
    connection->setCodeSigningRequirement(helperRequirement());
    auto completion = std::make_shared<OnceCompletion>(connection, std::move(reply));
    // The handlers hold the completion weakly: the reply and the time-out keep it alive, and the connection
    // keeps no cycle through it.
    std::weak_ptr<OnceCompletion> handlers = completion;
    connection->setInterruptionHandler([handlers] {
        if (const auto once = handlers.lock()) {
            (*once)(failure(CallFailure::Reason::interrupted));
        }
    });
    connection->setInvalidationHandler([handlers] {
        if (const auto once = handlers.lock()) {
            (*once)(failure(CallFailure::Reason::unreachable));
        }
    });
    connection->resume();
    const auto proxy = connection->remoteObjectProxy([completion](const xpc::ConnectionError& error) {
        // An invalidated connection never reached a helper signed as the helper.
        const auto reason = error.code == xpc::ConnectionError::Code::interrupted
                                ? CallFailure::Reason::interrupted
                                : CallFailure::Reason::unreachable;
        (*completion)(failure(reason, error));
    });
    proxy.call(selector, std::move(arguments), [completion](xpc::Value value) { (*completion)(std::move(value)); });
    dispatch::Queue::global(dispatch::Priority::utility).asyncAfter(timeout, [completion] {
        (*completion)(failure(CallFailure::Reason::timedOut));
    });
}

} // namespace halvern::trafficbridge
