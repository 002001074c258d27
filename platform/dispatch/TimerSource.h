#pragma once

#include "platform/dispatch/Queue.h"

#include <memory>

namespace halvern::dispatch {

namespace detail {
class TimerCore;
}

// A repeating timer whose event handler runs on a queue. It starts suspended: schedule it, give it a handler
// and resume it. Ticks that fall due while the previous tick's handler has not yet run are merged into that
// one; a late tick does not shift the later deadlines. While resumed and not cancelled the timer stays armed
// even when no copy of it is kept; copies name the same timer. A tick whose queue is free when it falls due
// runs on the timers' own thread, holding the queue, so the handler must be short and must not wait: the
// process's other timed work waits for it.
class TimerSource {
public:
    explicit TimerSource(Queue queue);

    // First deadline `startSeconds` from now, then every `intervalSeconds` (> 0). A tick may come up to
    // `leewaySeconds` after its deadline, never before it.
    void schedule(double startSeconds, double intervalSeconds, double leewaySeconds) const;

    void setEventHandler(Block handler) const;

    // Starts the timer; further calls do nothing.
    void resume() const;

    // Stops the timer for good: no handler runs after this returns, except one that is running already.
    void cancel() const;

    bool isCancelled() const;

private:
    std::shared_ptr<detail::TimerCore> core;
};

} // namespace halvern::dispatch
