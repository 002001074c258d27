// A peer for the IPC tests, run as another process (and signed as a test needs):
//   halvern_xpc_test_peer client SERVICE REQUIREMENT TEXT
//     calls echo:withReply: with TEXT; prints "reply TEXT", "error CODE" or "time-out"; exits 0 on a reply.
//   halvern_xpc_test_peer server SERVICE REQUIREMENT
//     serves echo:withReply:, prints "ready", then "received TEXT" for every call; ends when its input
//     closes.
// An empty REQUIREMENT asks nothing of the other end.
#include "platform/dispatch/Queue.h"
#include "platform/xpc/Listener.h"

#include <cstdio>
#include <future>
#include <iostream>
#include <string>

using namespace halvern;

namespace {

xpc::Interface echoInterface() {
    return xpc::Interface().add("echo:withReply:", {xpc::ValueKind::text});
}

int runClient(const std::string& service, const std::string& requirement, const std::string& text) {
    auto connection = xpc::Connection::machService(service);
    connection->setRemoteInterface(echoInterface());
    connection->setCodeSigningRequirement(requirement);
    std::promise<std::string> outcome;
    std::once_flag once;
    auto finish = [&](std::string line) {
        std::call_once(once, [&] { outcome.set_value(std::move(line)); });
    };
    connection->resume();
    connection
        ->remoteObjectProxy([&](const xpc::ConnectionError& error) {
            finish("error " + std::to_string(static_cast<int>(error.code)));
        })
        .call("echo:withReply:", {xpc::Value::text(text)}, [&](xpc::Value value) {
            finish("reply " + (value.asText() ? *value.asText() : std::string("?")));
        });
    dispatch::Queue::global(dispatch::Priority::utility).asyncAfter(10, [&] { finish("time-out"); });
    const auto line = outcome.get_future().get();
    connection->invalidate();
    std::cout << line << std::endl;
    return line.rfind("reply ", 0) == 0 ? 0 : 1;
}

class Echo : public xpc::ExportedObject, public xpc::ListenerDelegate {
public:
    explicit Echo(std::string requirement) : requirement(std::move(requirement)) {}

    void receive(const std::string&, std::vector<xpc::Value> arguments, xpc::Reply reply) override {
        const auto text = arguments[0].asText() ? *arguments[0].asText() : std::string();
        std::cout << "received " << text << std::endl;
        reply(xpc::Value::text(text));
    }

    bool shouldAcceptNewConnection(xpc::Listener&,
                                   const std::shared_ptr<xpc::Connection>& connection) override {
        connection->setCodeSigningRequirement(requirement);
        connection->setExportedInterface(echoInterface());
        connection->setExportedObject(self.lock());
        connection->resume();
        return true;
    }

    std::weak_ptr<Echo> self;

private:
    std::string requirement;
};

int runServer(const std::string& service, const std::string& requirement) {
    auto listener = xpc::Listener::machService(service);
    if (!listener) {
        return 1;
    }
    auto echo = std::make_shared<Echo>(requirement);
    echo->self = echo;
    listener->setDelegate(echo);
    listener->resume();
    std::cout << "ready" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "client" && argc == 5) {
        return runClient(argv[2], argv[3], argv[4]);
    }
    if (mode == "server" && argc == 4) {
        return runServer(argv[2], argv[3]);
    }
    std::fprintf(stderr, "usage: %s client SERVICE REQUIREMENT TEXT | server SERVICE REQUIREMENT\n", argv[0]);
    return 2;
}
