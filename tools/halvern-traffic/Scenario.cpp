/*
 * Decodes a traffic scenario from JSON text into a Scenario. decodeScenario first checks that the
 * whole text is one JSON value. scenario() then reads processes, repeat and steps through
 * ObjectReader, handing each element to process() or step(). Problems are thrown as Invalid, which
 * carries a sentence, or as json::DecodingFailure for members that are missing, mistyped or out of
 * range, and only decodeScenario catches them. After reading, the steps are stable-sorted by time
 * and then checked as a whole: process names are unique, each flow is opened once and before any
 * report or close, and flows name only declared processes.
 */
#include "tools/halvern-traffic/Scenario.h"

#include "foundation/Json.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace halvern::traffic {
namespace {

// Unlike json::DecodingFailure, which reaches the caller only as a generic sentence, an Invalid's
// problem text is passed on word for word.
struct Invalid {
    std::string problem;
};

using json::ObjectReader;

std::optional<std::uint16_t> port(const ObjectReader& reader, std::string_view name) {
    return reader.optional<std::uint16_t>(name);
}

// An optional integer within [minimum, maximum].
std::optional<std::int64_t> bounded(const ObjectReader& reader, std::string_view name, std::int64_t minimum,
                                    std::int64_t maximum) {
    // An out-of-range value throws DecodingFailure, so it is reported like a mistyped member. An
    // absent member stays nullopt so that each caller picks its own default.
    const auto value = reader.optional<std::int64_t>(name);
    if (value && (*value < minimum || *value > maximum)) {
        throw json::DecodingFailure{};
    }
    return value;
}

std::int64_t count(const ObjectReader& reader, std::string_view name) {
    // An absent count reads as 0, and a negative one fails the whole decoding.
    return bounded(reader, name, 0, INT64_MAX).value_or(0);
}

ScenarioProcess process(const ObjectReader& reader) {
    ScenarioProcess made;
    made.name = reader.required<std::string>("name");
    // The pid must lie in 1..INT32_MAX, so "pid": 0 or -1 fails decoding rather than being
    // ignored.
    if (const auto pid = bounded(reader, "pid", 1, INT32_MAX)) {
        made.pid = *pid;
    }
    made.program = reader.optional<std::string>("program");
    made.arguments =
        reader.optional<std::vector<std::string>>("arguments").value_or(std::vector<std::string>{});
    // Exactly one of pid and program is allowed: {"name":"shell"} alone fails, and so does one
    // with both.
    if (made.pid.has_value() == made.program.has_value()) {
        throw Invalid{"process " + made.name + " needs either a pid or a program"};
    }
    return made;
}

ScenarioStep step(const ObjectReader& reader) {
    ScenarioStep made;
    made.at = reader.required<double>("at");
    if (made.at < 0) {
        throw Invalid{"a step's time is negative"};
    }
    const auto open = reader.optional<std::string>("open");
    const auto report = reader.optional<std::string>("report");
    const auto close = reader.optional<std::string>("close");
    // Each present key adds 1, so a step with both "open" and "close" sums to 2 and is rejected,
    // even when both name the same flow.
    if (open.has_value() + report.has_value() + close.has_value() != 1) {
        throw Invalid{"a step needs exactly one of open, report and close"};
    }
    if (open) {
        made.kind = ScenarioStep::Kind::open;
        made.flow = *open;
        made.process = reader.optional<std::string>("process");
        made.application = reader.optional<std::string>("application");
        // Without "socket" the flow counts as a socket. Direction and protocol keep the struct's
        // defaults (outbound, tcp) unless given, and unknown text for either throws Invalid naming
        // it.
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
        // Report and close read the same two counts. Open-only members such as process or
        // remotePort are not read for these kinds.
        made.kind = report ? ScenarioStep::Kind::report : ScenarioStep::Kind::close;
        made.flow = report ? *report : *close;
        made.bytesIn = count(reader, "bytesIn");
        made.bytesOut = count(reader, "bytesOut");
    }
    return made;
}

Scenario scenario(const ObjectReader& reader) {
    Scenario made;
    for (const auto& element :
         reader.optional<std::vector<ObjectReader>>("processes").value_or(std::vector<ObjectReader>{})) {
        made.processes.push_back(process(element));
    }
    // Without "repeat" the Scenario default of 1 stays; 0 or more than largestRepeat fails
    // decoding.
    if (const auto repeat = bounded(reader, "repeat", 1, Scenario::largestRepeat)) {
        made.repeat = *repeat;
    }
    // Looking at the raw member first means a missing or non-array "steps" gets its own sentence
    // instead of the generic decoding message.
    const auto list = reader.find("steps");
    if (!list || !list->starts_with('[')) {
        throw Invalid{"the scenario has no steps"};
    }
    const auto steps = reader.required<std::vector<ObjectReader>>("steps");
    // The limit is checked once the array is read but before any step is decoded.
    if (steps.size() > Scenario::largestStepCount) {
        throw Invalid{"too many steps"};
    }
    for (const auto& element : steps) {
        made.steps.push_back(step(element));
    }
    // A stable sort keeps steps with equal times in written order: an open and a report of one
    // flow, both at 1, stay in that order. A report at 0.5 written after an open at 1 moves ahead
    // of it and then fails the check below.
    std::stable_sort(made.steps.begin(), made.steps.end(),
                     [](const ScenarioStep& a, const ScenarioStep& b) { return a.at < b.at; });

    // These checks run on the sorted steps, so "before it is opened" means earlier in time, not
    // earlier in the text.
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
            // Both the flow's own process and its responsible application must be declared
            // processes.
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
    // A syntax pass comes first, so malformed text gets its own message and scenario() only sees
    // well-formed JSON.
    json::Reader syntax(text);
    if (!syntax.skipValue() || !syntax.finish()) {
        if (problem != nullptr) {
            *problem = "the scenario is not JSON";
        }
        return std::nullopt;
    }
    // The handlers go from specific to general, and each one writes a problem only when the caller
    // passed somewhere to put it. Every failure ends in nullopt.
    try {
        return scenario(ObjectReader(text));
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
