#include "platform/defaults/GroupDefaultsClient.h"

#include "platform/defaults/ValueCoding.h"
#include "platform/xpc/Connection.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace halvern::defaults {
namespace {

std::optional<xpc::Value> encoded(const Value& value) {
    auto json = coding::encodeValue(value);
    return json ? std::optional(xpc::Value::data(xpc::Data(json->begin(), json->end()))) : std::nullopt;
}

// The one answer of a call: the service's reply, or nothing when the connection failed, whichever comes first.
class Answer {
public:
    void give(std::optional<bool> stored) {
        std::call_once(once, [&] { promise.set_value(stored); });
    }
    std::future<std::optional<bool>> future() { return promise.get_future(); }

private:
    std::once_flag once;
    std::promise<std::optional<bool>> promise;
};

// How long a call waits before it tries again on a new connection, after one that failed without a reply.
constexpr auto retryPause = std::chrono::milliseconds(100);

} // namespace

GroupDefaultsClient::GroupDefaultsClient(std::string hostRequirement, double timeout, std::string serviceName)
    : hostRequirement(std::move(hostRequirement)), timeout(timeout), serviceName(std::move(serviceName)) {}

bool GroupDefaultsClient::set(const std::string& key, const Value& value) const {
    auto argument = encoded(value);
    return argument && call(groupselectors::setObject, {std::move(*argument), xpc::Value::text(key)});
}

bool GroupDefaultsClient::remove(const std::string& key) const {
    return call(groupselectors::removeObject, {xpc::Value::text(key)});
}

bool GroupDefaultsClient::replace(const std::string& key, const std::optional<Value>& expected,
                                  const Value& value) const {
    auto old = expected ? encoded(*expected) : std::optional(xpc::Value());
    auto argument = encoded(value);
    return old && argument &&
           call(groupselectors::replaceObject,
                {std::move(*old), std::move(*argument), xpc::Value::text(key)});
}

bool GroupDefaultsClient::protectStandard(const Dictionary& values) const {
    auto argument = encoded(Value(values));
    return argument && call(standardselectors::protectStandardDefaults, {std::move(*argument)});
}

bool GroupDefaultsClient::call(const char* selector, std::vector<xpc::Value> arguments) const {
    // A call the service did not answer (it was not there, or restarting) is made again while time remains; an
    // answer, stored or not, is the service's word.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    for (;;) {
        if (const auto answer = exchange(selector, arguments, deadline - Clock::now())) {
            return *answer;
        }
        if (Clock::now() + retryPause >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(retryPause);
    }
}

std::optional<bool> GroupDefaultsClient::exchange(const char* selector, std::vector<xpc::Value> arguments,
                                                  std::chrono::steady_clock::duration patience) const {
    const auto connection = xpc::Connection::machService(serviceName);
    connection->setRemoteInterface(serviceName == standardDefaultsServiceName ? standardDefaultsInterface()
                                                                              : groupDefaultsInterface());
    connection->setCodeSigningRequirement(hostRequirement);
    const auto answer = std::make_shared<Answer>();
    auto outcome = answer->future();
    // The handlers hold the answer weakly so that the connection keeps no cycle through it.
    const std::weak_ptr<Answer> handlers = answer;
    const auto fail = [handlers] {
        if (const auto pending = handlers.lock()) {
            pending->give(std::nullopt);
        }
    };
    connection->setInterruptionHandler(fail);
    connection->setInvalidationHandler(fail);
    connection->resume();
    connection->remoteObjectProxy([answer](const xpc::ConnectionError&) { answer->give(std::nullopt); })
        .call(selector, std::move(arguments),
              [answer](xpc::Value reply) { answer->give(reply.asBoolean().value_or(false)); });
    const bool answered = outcome.wait_for(patience) == std::future_status::ready;
    connection->invalidate();
    return answered ? outcome.get() : std::nullopt;
}

} // namespace halvern::defaults
