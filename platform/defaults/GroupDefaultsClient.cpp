#include "platform/defaults/GroupDefaultsClient.h"

#include "platform/defaults/ValueCoding.h"
#include "platform/xpc/Connection.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace halvern::defaults {
namespace {

std::optional<xpc::Value> encoded(const Value& value) {
    auto json = coding::encodeValue(value);
    return json ? std::optional(xpc::Value::data(xpc::Data(json->begin(), json->end()))) : std::nullopt;
}

// The one answer of a call: the reply, a connection failure or nothing at all, whichever comes first.
class Answer {
public:
    void give(bool stored) {
        std::call_once(once, [&] { promise.set_value(stored); });
    }
    std::future<bool> future() { return promise.get_future(); }

private:
    std::once_flag once;
    std::promise<bool> promise;
};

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
            pending->give(false);
        }
    };
    connection->setInterruptionHandler(fail);
    connection->setInvalidationHandler(fail);
    connection->resume();
    connection->remoteObjectProxy([answer](const xpc::ConnectionError&) { answer->give(false); })
        .call(selector, std::move(arguments),
              [answer](xpc::Value reply) { answer->give(reply.asBoolean().value_or(false)); });
    const bool answered =
        outcome.wait_for(std::chrono::duration<double>(timeout)) == std::future_status::ready;
    connection->invalidate();
    return answered && outcome.get();
}

} // namespace halvern::defaults
