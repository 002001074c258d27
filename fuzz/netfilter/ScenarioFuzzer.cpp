// Scenario files of halvern-traffic: whatever a file holds, decoding ends in a scenario whose steps are in
// time order and name only known flows and processes, or in a described refusal.
#include "tools/halvern-traffic/Scenario.h"

#include <cstdlib>
#include <set>

using namespace halvern::traffic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string problem;
    const auto scenario = decodeScenario({reinterpret_cast<const char*>(data), size}, &problem);
    if (!scenario) {
        if (problem.empty()) {
            std::abort();
        }
        return 0;
    }
    std::set<std::string> processes;
    for (const auto& process : scenario->processes) {
        processes.insert(process.name);
    }
    std::set<std::string> opened;
    double last = 0;
    for (const auto& step : scenario->steps) {
        if (step.at < last) {
            std::abort();
        }
        last = step.at;
        if (step.kind == ScenarioStep::Kind::open) {
            opened.insert(step.flow);
            if ((step.process && !processes.contains(*step.process)) ||
                (step.application && !processes.contains(*step.application))) {
                std::abort();
            }
        } else if (!opened.contains(step.flow)) {
            std::abort();
        }
    }
    return 0;
}
