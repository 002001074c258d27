#include "tools/halvern-traffic/Scenario.h"

#include "shared/foundation/Json.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace halvern::traffic {
namespace {

struct Invalid {
    std::string problem;
};

using json::ObjectReader;

std::optional<std::uint16_t> port(const ObjectReader& reader, std::string_view name) {
    const json::Value* member = reader.find(name);
    if (member == nullptr || member->is_null()) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(json::exactInteger(*member, 0, 65535));
}

std::int64_t count(const ObjectReader& reader, std::string_view name) {
    const json::Value* member = reader.find(name);
    if (member == nullptr || member->is_null()) {
        return 0;
    }
    return json::exactInteger(*member, 0, INT64_MAX);
}

ScenarioProcess process(const json::Value& value) {
    const ObjectReader reader(value);
    ScenarioProcess made;
    made.name = reader.required<std::string>("name");
    if (const json::Value* pid = reader.find("pid"); pid != nullptr && !pid->is_null()) {
        made.pid = json::exactInteger(*pid, 1, INT32_MAX);
    }
    made.program = reader.optional<std::string>("program");
    made.arguments =
        reader.optional<std::vector<std::string>>("arguments").value_or(std::vector<std::string>{});
    if (made.pid.has_value() == made.program.has_value()) {
        throw Invalid{"process " + made.name + " needs either a pid or a program"};
    }
    return made;
}

ScenarioStep step(const json::Value& value) {
    const ObjectReader reader(value);
    ScenarioStep made;
    made.at = reader.required<double>("at");
    if (made.at < 0) {
        throw Invalid{"a step's time is negative"};
    }
    const auto open = reader.optional<std::string>("open");
    const auto report = reader.optional<std::string>("report");
    const auto close = reader.optional<std::string>("close");
    if (open.has_value() + report.has_value() + close.has_value() != 1) {
        throw Invalid{"a step needs exactly one of open, report and close"};
    }
    if (open) {
        made.kind = ScenarioStep::Kind::open;
        made.flow = *open;
        made.process = reader.optional<std::string>("process");
        made.application = reader.optional<std::string>("application");
        made.socket = reader.optional<bool>("socket").value_or(true);
        made.remoteHostname = reader.optional<std::string>("remoteHostname");
        made.remoteAddress = reader.optional<std::string>("remoteAddress");
        made.remotePort = port(reader, "remotePort");
        made.localAddress = reader.optional<std::string>("localAddress");
        made.localPort = port(reader, "localPort");
        if (const auto direction = reader.optional<std::string>("direction")) {
            const auto parsed = netfilter::trafficDirectionFromText(*direction);
            if (!parsed) {
                throw Invalid{"unknown direction " + *direction};
            }
            made.direction = *parsed;
        }
        if (const auto protocol = reader.optional<std::string>("protocol")) {
            const auto parsed = netfilter::socketProtocolFromText(*protocol);
            if (!parsed) {
                throw Invalid{"unknown protocol " + *protocol};
            }
            made.protocol = *parsed;
        }
    } else {
        made.kind = report ? ScenarioStep::Kind::report : ScenarioStep::Kind::close;
        made.flow = report ? *report : *close;
        made.bytesIn = count(reader, "bytesIn");
        made.bytesOut = count(reader, "bytesOut");
    }
    return made;
}

Scenario scenario(const json::Value& value) {
    const ObjectReader reader(value);
    Scenario made;
    if (const json::Value* list = reader.find("processes"); list != nullptr && !list->is_null()) {
        if (!list->is_array()) {
            throw json::DecodingFailure{};
        }
        for (const auto& element : *list) {
            made.processes.push_back(process(element));
        }
    }
    if (const json::Value* repeat = reader.find("repeat"); repeat != nullptr && !repeat->is_null()) {
        made.repeat = json::exactInteger(*repeat, 1, Scenario::largestRepeat);
    }
    const json::Value* list = reader.find("steps");
    if (list == nullptr || !list->is_array()) {
        throw Invalid{"the scenario has no steps"};
    }
    if (list->size() > Scenario::largestStepCount) {
        throw Invalid{"too many steps"};
    }
    for (const auto& element : *list) {
        made.steps.push_back(step(element));
    }
    std::stable_sort(made.steps.begin(), made.steps.end(),
                     [](const ScenarioStep& a, const ScenarioStep& b) { return a.at < b.at; });

    std::set<std::string> processes;
    for (const auto& process : made.processes) {
        if (!processes.insert(process.name).second) {
            throw Invalid{"process " + process.name + " is named twice"};
        }
    }
    std::set<std::string> opened;
    for (const auto& step : made.steps) {
        if (step.kind == ScenarioStep::Kind::open) {
            if (!opened.insert(step.flow).second) {
                throw Invalid{"flow " + step.flow + " is opened twice"};
            }
            for (const auto& name : {step.process, step.application}) {
                if (name && !processes.contains(*name)) {
                    throw Invalid{"flow " + step.flow + " names the unknown process " + *name};
                }
            }
        } else if (!opened.contains(step.flow)) {
            throw Invalid{"flow " + step.flow + " is used before it is opened"};
        }
    }
    return made;
}

} // namespace

std::optional<Scenario> decodeScenario(std::string_view text, std::string* problem) {
    const auto value = json::parse(text);
    if (!value) {
        if (problem != nullptr) {
            *problem = "the scenario is not JSON";
        }
        return std::nullopt;
    }
    try {
        return scenario(*value);
    } catch (const Invalid& invalid) {
        if (problem != nullptr) {
            *problem = invalid.problem;
        }
    } catch (const json::DecodingFailure&) {
        if (problem != nullptr) {
            *problem = "a member of the scenario is missing or of the wrong type";
        }
    } catch (const std::exception&) {
        if (problem != nullptr) {
            *problem = "the scenario cannot be read";
        }
    }
    return std::nullopt;
}

} // namespace halvern::traffic
