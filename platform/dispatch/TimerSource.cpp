/*
 * Holds a timer's state in TimerCore behind one mutex; TimerSource only forwards to it through a
 * shared pointer. schedule and resume both call armLocked, which hands one deadline to scheduleAt
 * only once both have happened and cancel has not. Each armed deadline holds the core alive. When
 * a deadline comes, due arms the next one and returns a tick block for the queue, unless a tick is
 * already pending; tick then runs a copy of the handler outside the lock.
 */
#include "platform/dispatch/TimerSource.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Scheduler.h"

#include <cmath>
#include <mutex>

namespace halvern::dispatch {
namespace detail {

class TimerCore : public std::enable_shared_from_this<TimerCore> {
public:
    explicit TimerCore(Queue queue) : queue(std::move(queue)) {}

    void schedule(double start, double interval, double leeway) {
        std::lock_guard lock(mutex);
        // A zero or negative interval becomes one millisecond, so the grid in due always moves
        // forward; negative leeway or start counts as zero.
        this->interval = interval > 0 ? interval : 1e-3;
        this->leeway = leeway > 0 ? leeway : 0;
        firstDeadline = uptimeNow() + (start > 0 ? start : 0);
        scheduled = true;
        ++generation; // ticks armed by an earlier schedule are void
        armLocked(firstDeadline);
    }

    void setEventHandler(Block block) {
        std::lock_guard lock(mutex);
        handler = std::move(block);
    }

    void resume() {
        std::lock_guard lock(mutex);
        if (resumed) {
            return;
        }
        resumed = true;
        // A resume before schedule arms nothing here; schedule arms the timer later, because
        // resumed is already set.
        armLocked(firstDeadline);
    }

    void cancel() {
        Block released;
        {
            std::lock_guard lock(mutex);
            cancelled = true;
            // The handler is moved out under the lock and destroyed when this scope ends, after
            // the lock is released.
            released = std::move(handler);
        }
    }

    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }

private:
    void armLocked(double deadline) {
        if (!resumed || !scheduled || cancelled) {
            return;
        }
        // The captured shared pointer keeps the core alive while armed, even with no TimerSource
        // copy left. The generation lets due drop a deadline that a later schedule replaced.
        scheduleAt({deadline, leeway, [self = shared_from_this(), tickGeneration = generation, deadline] {
                        return self->due(tickGeneration, deadline);
                    },
                    true});
    }

    std::optional<std::pair<Queue, Block>> due(std::uint64_t tickGeneration, double deadline) {
        std::lock_guard lock(mutex);
        if (cancelled || tickGeneration != generation) {
            return std::nullopt;
        }
        // The next deadline keeps the grid of the first; deadlines already missed are skipped.
        double next = deadline + interval;
        const double now = uptimeNow();
        if (next <= now) {
            // With deadline 10, interval 2 and now 15.5, next starts at 12, which has passed;
            // floor(5.5 / 2) + 1 = 3 gives 16.
            next = deadline + interval * (std::floor((now - deadline) / interval) + 1);
        }
        // This arms the next deadline before the merge check, so a merged tick still keeps the
        // timer running.
        armLocked(next);
        if (tickPending) {
            return std::nullopt; // merged into the tick still waiting to run
        }
        tickPending = true;
        return std::pair{queue, Block([self = shared_from_this()] { self->tick(); })};
    }

    void tick() {
        Block current;
        {
            std::lock_guard lock(mutex);
            tickPending = false;
            if (cancelled) {
                return;
            }
            // The copy runs without the lock, so the handler may call this timer's own methods
            // without deadlocking on the mutex.
            current = handler;
        }
        if (current) {
            current();
        }
    }

    const Queue queue;
    std::mutex mutex;
    Block handler;                // behind mutex
    double firstDeadline = 0;     // behind mutex
    double interval = 0;          // behind mutex
    double leeway = 0;            // behind mutex
    std::uint64_t generation = 0; // behind mutex
    bool scheduled = false;       // behind mutex
    bool resumed = false;         // behind mutex
    bool cancelled = false;       // behind mutex
    bool tickPending = false;     // behind mutex
};

} // namespace detail

TimerSource::TimerSource(Queue queue) : core(std::make_shared<detail::TimerCore>(std::move(queue))) {}

void TimerSource::schedule(double startSeconds, double intervalSeconds, double leewaySeconds) const {
    core->schedule(startSeconds, intervalSeconds, leewaySeconds);
}

void TimerSource::setEventHandler(Block handler) const {
    core->setEventHandler(std::move(handler));
}

void TimerSource::resume() const {
    core->resume();
}

void TimerSource::cancel() const {
    core->cancel();
}

bool TimerSource::isCancelled() const {
    return core->isCancelled();
}

} // namespace halvern::dispatch
