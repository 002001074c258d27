#pragma once

#include "platform/netfilter/Flow.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A scenario of traffic for the content filter: processes whose flows it opens, byte reports over time and
// closings, replayed against the filter's control socket.
//
//   {"processes": [{"name": "browser", "program": "bin/browser", "arguments": ["600"]},
//                  {"name": "shell", "pid": 4242}],
//    "repeat": 1,
//    "steps": [{"at": 0, "open": "page", "process": "browser", "remoteHostname": "example.com",
//               "remoteAddress": "93.184.216.34", "remotePort": 443},
//              {"at": 1.5, "report": "page", "bytesIn": 120000, "bytesOut": 2400},
//              {"at": 3, "close": "page", "bytesIn": 250000, "bytesOut": 4100}]}
//
// A process is a running one (by pid) or a program started for the scenario (a path relative to the
// scenario's folder), so that its audit token names a real process with a real signature. A flow's
// tokens are those of its process; "application" names another process as the responsible one. A flow
// without a process has no tokens. Steps run at their times (seconds from the start of a round), in order;
// counts are cumulative; "repeat" replays the steps with new flows each round.
namespace halvern::traffic {

struct ScenarioProcess {
    std::string name;
    std::optional<std::int64_t> pid;
    std::optional<std::string> program;
    std::vector<std::string> arguments;
};

struct ScenarioStep {
    enum class Kind { open, report, close };

    double at = 0;
    Kind kind = Kind::open;
    std::string flow;
    // open
    std::optional<std::string> process;
    std::optional<std::string> application;
    bool socket = true;
    std::optional<std::string> remoteHostname;
    std::optional<std::string> remoteAddress;
    std::optional<std::uint16_t> remotePort;
    std::optional<std::string> localAddress;
    std::optional<std::uint16_t> localPort;
    netfilter::TrafficDirection direction = netfilter::TrafficDirection::outbound;
    netfilter::SocketProtocol protocol = netfilter::SocketProtocol::tcp;
    // report and close
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
};

struct Scenario {
    static constexpr std::size_t largestStepCount = 1'000'000;
    static constexpr std::int64_t largestRepeat = 1'000'000;

    std::vector<ScenarioProcess> processes;
    std::int64_t repeat = 1;
    // In the order they run: by time, then as written.
    std::vector<ScenarioStep> steps;
};

// The scenario, or nothing with the problem described.
std::optional<Scenario> decodeScenario(std::string_view text, std::string* problem = nullptr);

} // namespace halvern::traffic
