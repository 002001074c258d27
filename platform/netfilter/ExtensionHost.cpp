#include "platform/netfilter/ExtensionHost.h"

#include "platform/log/Logger.h"
#include "platform/netfilter/ControlMessages.h"
#include "platform/netfilter/FileChangeWatch.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/Listener.h"

#include <sys/stat.h>

namespace halvern::netfilter {
namespace {

const Logger& hostLog() {
    // Never destroyed: the host's queues may still log while the process exits.
    static const Logger& logger = *new Logger("com.tovesmark.halvern", "filter-host");
    return logger;
}

constexpr mode_t controlSocketMode = 0600;

// The saved configuration is looked at when it changes, at most this often.
constexpr double configurationCheckSpacing = 0.2;

xpc::Interface controlInterface() {
    xpc::Interface interface;
    for (const auto op : {control::newFlowOp, control::reportOp, control::eventsOp, control::stateOp}) {
        interface.add(std::string(op), {xpc::ValueKind::data});
    }
    return interface;
}

// Answers the messages of one driver connection.
class ControlObject : public xpc::ExportedObject {
public:
    explicit ControlObject(std::shared_ptr<FilterHost> host) : host(std::move(host)) {}

    void receive(const std::string& selector, std::vector<xpc::Value> arguments, xpc::Reply reply) override {
        const xpc::Data* body = arguments.empty() ? nullptr : arguments.front().asData();
        if (body == nullptr) {
            reply(xpc::Value());
            return;
        }
        const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
        const auto answer = control::answer(*host, selector, text);
        if (!answer) {
            reply(xpc::Value());
            return;
        }
        reply(xpc::Value::data(xpc::Data(answer->begin(), answer->end())));
    }

private:
    const std::shared_ptr<FilterHost> host;
};

class ControlListener : public xpc::ListenerDelegate {
public:
    explicit ControlListener(std::shared_ptr<FilterHost> host) : host(std::move(host)) {}

    bool shouldAcceptNewConnection(xpc::Listener&,
                                   const std::shared_ptr<xpc::Connection>& connection) override {
        connection->setExportedInterface(controlInterface());
        connection->setExportedObject(std::make_shared<ControlObject>(host));
        connection->resume();
        return true;
    }

private:
    const std::shared_ptr<FilterHost> host;
};

// Everything the extension's host keeps for the life of the process.
struct ExtensionHost {
    std::shared_ptr<FilterHost> host;
    std::shared_ptr<ControlListener> delegate;
    std::shared_ptr<xpc::Listener> listener;
    dispatch::Queue configurationQueue{"com.tovesmark.halvern.filter-configuration"};
    std::optional<FileChangeWatch> configurationWatch;
    bool enabled = false; // the configuration queue's
};

ExtensionHost* extensionHost = nullptr; // set once, never released

} // namespace

bool startSystemExtensionMode(const std::string& identifier, FilterHost::ProviderFactory factory) {
    if (extensionHost != nullptr) {
        return true;
    }
    auto* state = new ExtensionHost;
    state->host = FilterHost::create(std::move(factory));
    state->delegate = std::make_shared<ControlListener>(state->host);
    // Only the system's own driver may bring flows: the socket is the owner's alone from the start.
    state->listener = xpc::Listener::machService(control::serviceName, controlSocketMode);
    if (!state->listener) {
        delete state;
        return false; // the listener has logged why
    }
    state->listener->setDelegate(state->delegate);
    state->listener->resume();

    // The host runs the provider while the saved configuration enables it, and stops it when that changes or
    // the file goes.
    state->configurationWatch.emplace(paths::filterConfigurationFile(), state->configurationQueue,
                                      configurationCheckSpacing, [state, identifier] {
        // Only a configuration read whole turns the provider off (or the file gone): a read that fails, as
        // of a file being rewritten in place, changes nothing.
        const auto read = readFilterConfiguration();
        if (!read.conclusive()) {
            return;
        }
        const auto& configuration = read.configuration;
        const bool enabled = configuration && configuration->enablesProvider(identifier);
        if (enabled == state->enabled) {
            return;
        }
        state->enabled = enabled;
        if (enabled) {
            state->host->startFilter();
        } else {
            state->host->stopFilter(configuration ? StopReason::configurationDisabled
                                                  : StopReason::configurationRemoved);
        }
    });
    extensionHost = state;
    hostLog().log("Content-filter extension {} is waiting for its configuration", identifier);
    return true;
}

} // namespace halvern::netfilter
