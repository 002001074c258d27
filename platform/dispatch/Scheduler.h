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
    // The block is short and never waits: it may run on the thread that found it due, while its queue is
    // free, rather than wake another thread for it.
    bool quick = false;
};

// Hands the work to the installed test clock, or else to the real-time scheduler.
void scheduleAt(TimedWork work);

} // namespace halvern::dispatch::detail
