// A stand-in for the traffic bridge helper, run as its own process by the client's tests and signed as the
// helper (or as something else, to be refused). It serves both services and answers each selector as its
// input says.
//
// Prints "ready" once both services listen and "received SELECTOR ARGUMENT..." for every call (texts and
// data as text, numbers as numbers). Input lines:
//   answer SELECTOR data TEXT | true | false | nil   answers later calls of SELECTOR so
//   answer SELECTOR silent                           holds later calls of SELECTOR unanswered
//   release                                          answers every held call with nil
// Each line is acknowledged with "ok". A selector with no answer set is held. Ends when its input closes.
#include "platform/xpc/Listener.h"
#include "shared/bridge/TrafficBridgeContract.h"

#include <fmt/format.h>

#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace halvern;

namespace {

std::mutex printMutex;

void print(const std::string& line) {
    std::lock_guard lock(printMutex);
    std::cout << line << std::endl;
}

class StandIn : public xpc::ExportedObject, public xpc::ListenerDelegate {
public:
    explicit StandIn(trafficbridge::Service service) : service(service) {}

    void receive(const std::string& selector, std::vector<xpc::Value> arguments, xpc::Reply reply) override {
        std::string line = "received " + selector;
        for (const auto& argument : arguments) {
            if (const auto* data = argument.asData()) {
                line.append(" ").append(data->begin(), data->end());
            } else if (const auto* text = argument.asText()) {
                line.append(" ").append(*text);
            } else if (const auto real = argument.asReal()) {
                line.append(" ").append(fmt::format("{}", *real));
            }
        }
        std::optional<xpc::Value> answer;
        {
            std::lock_guard lock(mutex());
            const auto found = answers().find(selector);
            if (found != answers().end() && found->second) {
                answer = *found->second;
            } else {
                held().push_back(reply);
            }
        }
        print(line);
        if (answer) {
            reply(*answer);
        }
    }

    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        print("connected");
        connection->setExportedInterface(trafficbridge::interface(service));
        connection->setExportedObject(self.lock());
        connection->resume();
        return true;
    }

    static std::mutex& mutex() {
        static std::mutex shared;
        return shared;
    }
    // behind mutex(): the answer of each selector; none: hold its calls.
    static std::map<std::string, std::optional<xpc::Value>>& answers() {
        static std::map<std::string, std::optional<xpc::Value>> shared;
        return shared;
    }
    // behind mutex()
    static std::vector<xpc::Reply>& held() {
        static std::vector<xpc::Reply> shared;
        return shared;
    }

    std::weak_ptr<StandIn> self;

private:
    const trafficbridge::Service service;
};

std::optional<xpc::Value> parseAnswer(const std::string& kind, const std::string& rest) {
    if (kind == "data") {
        return xpc::Value::data(xpc::Data(rest.begin(), rest.end()));
    }
    if (kind == "true" || kind == "false") {
        return xpc::Value::boolean(kind == "true");
    }
    if (kind == "nil") {
        return xpc::Value();
    }
    return std::nullopt;
}

} // namespace

int main() {
    std::vector<std::shared_ptr<xpc::Listener>> listeners;
    std::vector<std::shared_ptr<StandIn>> standIns;
    for (const auto service : {trafficbridge::Service::ledger, trafficbridge::Service::rules}) {
        auto listener = xpc::Listener::machService(trafficbridge::serviceName(service));
        if (!listener) {
            return 1;
        }
        auto standIn = std::make_shared<StandIn>(service);
        standIn->self = standIn;
        listener->setDelegate(standIn);
        listener->resume();
        listeners.push_back(listener);
        standIns.push_back(standIn);
    }
    print("ready");
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "answer") {
            std::string selector;
            std::string kind;
            words >> selector >> kind;
            std::string rest;
            std::getline(words, rest);
            if (!rest.empty() && rest.front() == ' ') {
                rest.erase(0, 1);
            }
            std::lock_guard lock(StandIn::mutex());
            StandIn::answers()[selector] = parseAnswer(kind, rest);
        } else if (command == "release") {
            std::vector<xpc::Reply> replies;
            {
                std::lock_guard lock(StandIn::mutex());
                replies.swap(StandIn::held());
            }
            for (const auto& reply : replies) {
                reply(xpc::Value());
            }
        }
        print("ok");
    }
    return 0;
}
