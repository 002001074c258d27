#pragma once

#include <cstdint>

namespace halvern::dispatch {

// The clock that timed work on queues reads (asyncAfter, timers): seconds of system uptime, or the time of
// the installed TestClock. Code whose deadlines must agree with the queues' reads it too.
double uptimeNow();

// Seconds since 1970: the system's wall clock, or under a TestClock its wall time, which moves with it.
double wallNow();

// A manual clock for tests. While one exists it replaces the queues' clock: work scheduled on queues with a
// delay waits until the test advances the clock, whatever the real time. Work scheduled before it existed
// keeps its real-time deadline. One TestClock at a time.
class TestClock {
public:
    explicit TestClock(double uptimeStart = 1000.0, double wallStart = 1'700'000'000.0);
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    double uptime() const;
    double wall() const;

    // Moves time forward by `seconds`. Every delayed block and timer tick falling due on the way runs, in
    // order of deadline (then of scheduling), each one finished before time moves on to the next; blocks
    // they schedule within the interval run too; advance(0) runs what is due now (a timer's first tick).
    // Call it from a thread that holds no queue these blocks need. Returns how many blocks and ticks ran.
    std::uint64_t advance(double seconds);

    // Moves the wall time alone by `seconds`, either way, as when the system's time is set: uptime stays
    // where it is and nothing scheduled runs.
    void moveWall(double seconds);
};

} // namespace halvern::dispatch
