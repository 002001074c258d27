// A stand-in for the traffic bridge helper, run as another process by the helper bridge tests and signed as
// the helper. It serves the ledger service and answers each call as its input says.
//
// Prints "ready" once it listens, "received SELECTOR[ DATA]" for every call and "gone" when a connection
// ends. Each input line answers the oldest call not yet answered and is then printed as "answered LINE":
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

class StandIn : public xpc::ExportedObject, public xpc::ListenerDelegate {
public:
    void receive(const std::string& selector, std::vector<xpc::Value> arguments, xpc::Reply reply) override {
        std::string line = "received " + selector;
        if (!arguments.empty() && arguments[0].asData() != nullptr) {
            const auto& data = *arguments[0].asData();
            line.append(" ").append(data.begin(), data.end());
        }
        print(line);
        {
            std::lock_guard lock(mutex);
            calls.push_back(Call{std::move(reply), newest});
        }
        arrived.notify_all();
    }

    bool shouldAcceptNewConnection(xpc::Listener&,
                                   const std::shared_ptr<xpc::Connection>& connection) override {
        connection->setExportedInterface(xpc::Interface()
                                             .add(trafficbridge::selectors::readBlockedRules, {})
                                             .add(trafficbridge::selectors::recordLedgerEvents, {xpc::ValueKind::data}));
        connection->setExportedObject(self.lock());
        connection->setInvalidationHandler([] { print("gone"); });
        {
            std::lock_guard lock(mutex);
            newest = connection; // the bridge sends one call per connection
        }
        connection->resume();
        return true;
    }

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
    std::deque<Call> calls;                // behind mutex
    std::weak_ptr<xpc::Connection> newest; // behind mutex
};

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
