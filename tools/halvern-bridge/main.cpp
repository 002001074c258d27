// halvern-bridge: calls one selector of the traffic bridge helper and prints the reply.
//
//   halvern-bridge [--service ledger|rules] [--timeout SECONDS] SELECTOR [ARGUMENT...]
//
// Times are numbers (1e10 will do); data arguments are JSON text, or @FILE for a file's bytes. The
// reply is printed as its JSON text (data), YES or NO (Boolean), or nil. The helper must be signed
// as itself under the team. Exit status: 0 on a reply, 1 when the connection failed, 2 when no
// reply came in time, 64 on a usage error.
#include "platform/codesign/RuntimeIntegrity.h"
#include "shared/bridge/TrafficBridgeCall.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace halvern;
using xpc::ValueKind;

namespace {

// Every call of both services, with the service that answers it.
std::map<std::string, trafficbridge::Service> selectorServices() {
    std::map<std::string, trafficbridge::Service> services;
    for (const auto service : {trafficbridge::Service::ledger, trafficbridge::Service::rules}) {
        for (const auto& selector : trafficbridge::interface(service).selectorNames()) {
            services.emplace(selector, service);
        }
    }
    return services;
}

int usage(const std::string& problem) {
    std::cerr << "halvern-bridge: " << problem << "\n"
              << "usage: halvern-bridge [--service ledger|rules] [--timeout SECONDS] SELECTOR [ARGUMENT...]\n"
              << "selectors:\n";
    for (const auto& [selector, service] : selectorServices()) {
        std::cerr << "  " << selector << "\n";
    }
    return 64;
}

std::optional<double> number(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

std::optional<xpc::Data> data(const std::string& text) {
    if (text.rfind('@', 0) == 0) {
        std::ifstream file(text.substr(1), std::ios::binary);
        if (!file) {
            return std::nullopt;
        }
        return xpc::Data(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return xpc::Data(text.begin(), text.end());
}

std::string printable(const xpc::Value& value) {
    switch (value.kind()) {
    case ValueKind::nil:
        return "nil";
    case ValueKind::boolean:
        return *value.asBoolean() ? "YES" : "NO";
    case ValueKind::real: {
        std::ostringstream text;
        text.precision(17);
        text << *value.asReal();
        return text.str();
    }
    case ValueKind::text:
        return *value.asText();
    case ValueKind::data:
        return std::string(value.asData()->begin(), value.asData()->end());
    }
    return "?";
}

// The exit status and the line to print for how the call ended.
std::pair<int, std::string> ending(const trafficbridge::CallOutcome& answer) {
    if (const auto* value = std::get_if<xpc::Value>(&answer)) {
        return {0, printable(*value)};
    }
    const auto& failure = std::get<trafficbridge::CallFailure>(answer);
    if (failure.reason == trafficbridge::CallFailure::Reason::timedOut) {
        return {2, "time-out"};
    }
    if (const auto& error = failure.connectionError) {
        return {1, "error " + std::to_string(static_cast<int>(error->code)) + ": " + error->description};
    }
    return {1, "error: the connection to the helper ended"};
}

} // namespace

int main(int argc, char** argv) {
    codesign::makeProcessNonDumpable(); // before anything else: no process of the same user may attach
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto service = trafficbridge::Service::ledger;
    double timeout = 4.0;
    std::size_t next = 0;
    while (next < arguments.size() && arguments[next].rfind("--", 0) == 0) {
        const auto& option = arguments[next];
        if (next + 1 >= arguments.size()) {
            return usage(option + " needs a value");
        }
        const auto& value = arguments[next + 1];
        if (option == "--service") {
            if (value == "ledger") {
                service = trafficbridge::Service::ledger;
            } else if (value == "rules") {
                service = trafficbridge::Service::rules;
            } else {
                return usage("unknown service " + value);
            }
        } else if (option == "--timeout") {
            const auto seconds = number(value);
            if (!seconds || !(*seconds > 0)) {
                return usage("--timeout needs a number of seconds");
            }
            timeout = *seconds;
        } else {
            return usage("unknown option " + option);
        }
        next += 2;
    }
    if (next >= arguments.size()) {
        return usage("no selector");
    }
    const auto selector = arguments[next++];
    const auto kinds = trafficbridge::argumentKinds(selector);
    if (!kinds) {
        return usage("unknown selector " + selector);
    }
    if (arguments.size() - next != kinds->size()) {
        return usage(selector + " takes " + std::to_string(kinds->size()) + " argument(s)");
    }
    std::vector<xpc::Value> values;
    for (const auto kind : *kinds) {
        const auto& text = arguments[next++];
        if (kind == ValueKind::real) {
            const auto value = number(text);
            if (!value) {
                return usage("not a number: " + text);
            }
            values.push_back(xpc::Value::real(*value));
        } else if (kind == ValueKind::data) {
            auto bytes = data(text);
            if (!bytes) {
                return usage("cannot read " + text.substr(1));
            }
            values.push_back(xpc::Value::data(std::move(*bytes)));
        } else {
            values.push_back(xpc::Value::text(text));
        }
    }

    std::promise<std::pair<int, std::string>> outcome;
    trafficbridge::callHelper(service, selector, std::move(values), timeout,
                              [&outcome](trafficbridge::CallOutcome answer) {
                                  outcome.set_value(ending(answer));
                              });
    const auto [status, line] = outcome.get_future().get();
    (status == 0 ? std::cout : std::cerr) << line << std::endl;
    std::_Exit(status);
}
