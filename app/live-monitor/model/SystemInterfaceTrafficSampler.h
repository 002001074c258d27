#pragma once

#include "app/platform/interface-counters/InterfaceCounters.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace halvern {

// Turns two readings of the interface counters into the rates of the busiest interface: bytes moved
// since the previous reading divided by the time that really passed between the two. GUI thread.
class SystemInterfaceTrafficSampler {
public:
    // Intervals shorter than this count as this long, so that a reading right after the baseline
    // cannot turn a few bytes into an absurd rate.
    static constexpr double shortestInterval = 0.1;

    struct Rates {
        std::int64_t inboundPerSecond = 0;
        std::int64_t outboundPerSecond = 0;
        friend bool operator==(const Rates&, const Rates&) = default;
    };

    // `clock` gives monotonic seconds.
    SystemInterfaceTrafficSampler(std::shared_ptr<app::InterfaceCounterSource> counters, std::function<double()> clock);

    // A fresh reading becomes the baseline.
    void resetBaseline();

    // The rates of the interface that moved the most bytes since the previous reading, of those
    // present in both readings; nothing when no interface was. A counter below its previous
    // reading was reset and counts 0 this time. The reading becomes the new baseline.
    std::optional<Rates> sample();

private:
    const std::shared_ptr<app::InterfaceCounterSource> counters;
    const std::function<double()> clock;
    std::map<std::string, app::InterfaceCounters> baseline; // GUI thread
    double baselineTime = 0;                                 // GUI thread
};

} // namespace halvern
