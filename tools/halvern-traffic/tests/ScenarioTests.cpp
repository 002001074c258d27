/*
 * Checks decodeScenario against JSON text. One test decodes a full scenario and checks that its
 * steps come back in time order with their fields and defaults. The other feeds it inconsistent
 * scenarios and compares the exact problem text, which main prints after the file name when a
 * scenario is refused.
 */
#include "tools/halvern-traffic/Scenario.h"

#include <gtest/gtest.h>

namespace halvern::traffic {
namespace {

// The steps are given at times 2, 0 and 1 but come back as open, report and close, so decoding
// sorts them by "at".
TEST(ScenarioTests, StepsRunInTimeOrderWithTheirFlowsAndProcesses) {
    const auto scenario = decodeScenario(R"({
        "processes": [{"name": "browser", "program": "bin/browser", "arguments": ["60"]}, {"name": "shell", "pid": 77}],
        "repeat": 3,
        "steps": [
            {"at": 2, "close": "page", "bytesIn": 900, "bytesOut": 90},
            {"at": 0, "open": "page", "process": "browser", "application": "shell", "remoteHostname": "example.com",
             "remoteAddress": "93.184.216.34", "remotePort": 443, "protocol": "udp", "direction": "inbound"},
            {"at": 1, "report": "page", "bytesIn": 100}
        ]})");
    ASSERT_TRUE(scenario);
    EXPECT_EQ(scenario->repeat, 3);
    ASSERT_EQ(scenario->processes.size(), 2u);
    EXPECT_EQ(scenario->processes[0].arguments, std::vector<std::string>{"60"});
    EXPECT_EQ(scenario->processes[1].pid, 77);
    ASSERT_EQ(scenario->steps.size(), 3u);
    // The open step keeps "shell" as its application although its process is "browser"; main takes
    // the app token from the application when one is given.
    const auto& open = scenario->steps[0];
    EXPECT_EQ(open.kind, ScenarioStep::Kind::open);
    EXPECT_EQ(open.application, "shell");
    EXPECT_EQ(open.remotePort, 443);
    EXPECT_EQ(open.protocol, netfilter::SocketProtocol::udp);
    EXPECT_EQ(open.direction, netfilter::TrafficDirection::inbound);
    EXPECT_EQ(scenario->steps[1].bytesIn, 100);
    // bytesOut was left out of the report step, so it defaults to 0.
    EXPECT_EQ(scenario->steps[1].bytesOut, 0);
    EXPECT_EQ(scenario->steps[2].kind, ScenarioStep::Kind::close);
}

// Each case pairs a scenario with its exact problem text. A negative byte count and a repeat of 0
// fail with the generic type message rather than one of their own.
TEST(ScenarioTests, InconsistentScenariosAreRefusedWithTheirProblem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"steps": [{"at": 0, "report": "x"}]})", "flow x is used before it is opened"},
        {R"({"steps": [{"at": 0, "open": "x"}, {"at": 1, "open": "x"}]})", "flow x is opened twice"},
        {R"({"steps": [{"at": 0, "open": "x", "process": "ghost"}]})",
         "flow x names the unknown process ghost"},
        {R"({"processes": [{"name": "p"}], "steps": []})", "process p needs either a pid or a program"},
        {R"({"processes": [{"name": "p", "pid": 1, "program": "a"}], "steps": []})",
         "process p needs either a pid or a program"},
        {R"({"steps": [{"at": 0, "open": "x", "close": "x"}]})",
         "a step needs exactly one of open, report and close"},
        {R"({"steps": [{"at": -1, "open": "x"}]})", "a step's time is negative"},
        {R"({"steps": [{"at": 0, "open": "x", "protocol": "icmp"}]})", "unknown protocol icmp"},
        {R"({"steps": [{"at": 0, "open": "x"}, {"at": 0, "report": "x", "bytesIn": -5}]})",
         "a member of the scenario is missing or of the wrong type"},
        {R"({"repeat": 0, "steps": []})", "a member of the scenario is missing or of the wrong type"},
        {R"({})", "the scenario has no steps"},
        {R"(nope)", "the scenario is not JSON"},
    };
    // Streaming the text into each expectation names the failing scenario in the test output.
    for (const auto& [text, expected] : cases) {
        std::string problem;
        EXPECT_FALSE(decodeScenario(text, &problem)) << text;
        EXPECT_EQ(problem, expected) << text;
    }
}

} // namespace
} // namespace halvern::traffic
