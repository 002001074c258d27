#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halvern {

// The state of the live monitor's speed test.
struct SpeedTestState {
    enum class Kind { measuring, result, idle, preparing, failed };

    Kind kind = Kind::idle;
    // measuring: percent of the run's planned bytes, 0 to 100.
    int progress = 0;
    // result: measured bytes per second.
    std::int64_t downloadPerSecond = 0;
    std::int64_t uploadPerSecond = 0;

    static SpeedTestState measuring(int progress) { return {Kind::measuring, progress, 0, 0}; }
    static SpeedTestState result(std::int64_t down, std::int64_t up) { return {Kind::result, 0, down, up}; }
    static SpeedTestState idle() { return {}; }
    static SpeedTestState preparing() { return {Kind::preparing, 0, 0, 0}; }
    static SpeedTestState failed() { return {Kind::failed, 0, 0, 0}; }

    bool isRunning() const { return kind == Kind::measuring || kind == Kind::preparing; }

    // The status line, naming the service the test runs against.
    std::string statusText(const std::string& serviceName) const;
    // The measured rates of a result; nothing in every other state.
    std::optional<std::string> resultText() const;

    friend bool operator==(const SpeedTestState&, const SpeedTestState&) = default;
};

} // namespace halvern
