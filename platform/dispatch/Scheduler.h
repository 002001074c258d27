#pragma once

#include "platform/dispatch/Queue.h"

#include <functional>
#include <optional>
#include <utility>

namespace halvern::dispatch::detail {

// Work due at a time on the queues' clock.
struct TimedWork {
    double deadline = 0;
    double leeway = 0;
    // Called once the deadline has come; gives the block to run and its queue, or nothing.
    std::function<std::optional<std::pair<Queue, Block>>()> due;
};

// Hands the work to the installed test clock, or else to the real-time scheduler.
void scheduleAt(TimedWork work);

} // namespace halvern::dispatch::detail
