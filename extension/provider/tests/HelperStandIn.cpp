// A stand-in for the traffic bridge helper, run as another process by the helper bridge tests and signed as
// the helper. It serves the ledger service and answers each call as its input says.
//
// Prints "ready" once it listens, "connected" for every connection it accepts, "received SELECTOR[ DATA]" for
// every call (DATA: its data or text argument) and "gone" when a connection ends. Each input line answers the
// oldest call not yet answered and is then printed as "answered LINE":
//   data TEXT   replies with TEXT as bytes
//   nil         replies with nil
//   true/false  replies with that Boolean
//   hang-up     ends the call's connection without a reply
// Ends when its input closes.
#include "shared/bridge/TrafficBridgeContract.h"
#include "platform/xpc/Listener.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>

using namespace halvern;

namespace {

std::mutex printMutex;

void print(const std::string& line) {
    std::lock_guard lock(printMutex);
    std::cout << line << std::endl;
}

class ConnectionCalls;

class StandIn : public xpc::ListenerDelegate {
public:
    void receive(const std::string& selector, std::vector<xpc::Value> arguments, xpc::Reply reply,
                 std::weak_ptr<xpc::Connection> connection) {
        std::string line = "received " + selector;
        if (!arguments.empty() && arguments[0].asData() != nullptr) {
            const auto& data = *arguments[0].asData();
            line.append(" ").append(data.begin(), data.end());
        } else if (!arguments.empty() && arguments[0].asText() != nullptr) {
            line.append(" ").append(*arguments[0].asText());
        }
        print(line);
        {
            std::lock_guard lock(mutex);
            calls.push_back(Call{std::move(reply), std::move(connection)});
        }
        arrived.notify_all();
    }

    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override;

    void answer(const std::string& command) {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return !calls.empty(); });
        const Call call = std::move(calls.front());
        calls.pop_front();
        lock.unlock();
        if (command.rfind("data ", 0) == 0) {
            const std::string text = command.substr(5);
            call.reply(xpc::Value::data(xpc::Data(text.begin(), text.end())));
        } else if (command == "nil") {
            call.reply(xpc::Value());
        } else if (command == "true" || command == "false") {
            call.reply(xpc::Value::boolean(command == "true"));
        } else if (command == "hang-up") {
            if (const auto connection = call.connection.lock()) {
                connection->invalidate();
            }
        }
        print("answered " + command);
    }

    std::weak_ptr<StandIn> self;

private:
    struct Call {
        xpc::Reply reply;
        std::weak_ptr<xpc::Connection> connection;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Call> calls; // behind mutex
};

// The calls of one connection, handed to the stand-in with the connection they came on.
class ConnectionCalls : public xpc::ExportedObject {
public:
    ConnectionCalls(std::shared_ptr<StandIn> owner, const std::shared_ptr<xpc::Connection>& connection)
        : owner(std::move(owner)), connection(connection) {}

    void receive(const std::string& selector, std::vector<xpc::Value> arguments, xpc::Reply reply) override {
        owner->receive(selector, std::move(arguments), std::move(reply), connection);
    }

private:
    const std::shared_ptr<StandIn> owner;
    const std::weak_ptr<xpc::Connection> connection;
};

bool StandIn::shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) {
    connection->setExportedInterface(
        xpc::Interface()
            .add(trafficbridge::selectors::readBlockedRules, {})
            .add(trafficbridge::selectors::readBlockedRulesUnlessRevision, {xpc::ValueKind::text})
            .add(trafficbridge::selectors::recordLedgerEvents, {xpc::ValueKind::data}));
    connection->setExportedObject(std::make_shared<ConnectionCalls>(self.lock(), connection));
    connection->setInvalidationHandler([] { print("gone"); });
    print("connected");
    connection->resume();
    return true;
}

} // namespace

int main() {
    auto listener = xpc::Listener::machService(std::string(trafficbridge::ledgerServiceName));
    if (!listener) {
        return 1;
    }
    auto standIn = std::make_shared<StandIn>();
    standIn->self = standIn;
    listener->setDelegate(standIn);
    listener->resume();
    print("ready");
    for (std::string command; std::getline(std::cin, command);) {
        standIn->answer(command);
    }
    return 0;
}
