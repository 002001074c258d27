/*
 * Tests delayed blocks and timer sources, first against a TestClock that moves only when a test
 * advances it, then against the system clock. Under a test clock, `advance` answers how many
 * blocks ran during the step, and the tests compare that count with the times the Journal records.
 * Each Journal entry stamps its label with uptimeNow(). The test clock's uptime is 1000 unless
 * given, and the two-argument form sets uptime and wall time. The last test checks, on real time,
 * that delays run in deadline order and that a timer stops ticking once cancelled.
 */
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvern::dispatch {
namespace {

// Records labelled events with the test-clock time at which they happened.
class Journal {
public:
    // Blocks may call this from different queues at once, so the vector is guarded by the mutex.
    void note(const char* what) {
        std::lock_guard lock(mutex);
        entries.push_back({what, uptimeNow()});
    }
    std::vector<std::pair<std::string, double>> take() {
        std::lock_guard lock(mutex);
        // Hands back what was noted and leaves the journal empty, so each take sees only the
        // events since the previous one.
        return std::exchange(entries, {});
    }

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, double>> entries;
};

using Entries = std::vector<std::pair<std::string, double>>;

TEST(TestClock, DelayedBlocksRunWhenTimeReachesThemInDeadlineOrder) {
    TestClock clock(100.0, 5000.0);
    Queue queue("test.delays");
    Journal journal;
    queue.asyncAfter(2.0, [&] { journal.note("persist"); });
    queue.asyncAfter(0.5, [&] { journal.note("flush"); });
    Queue::global(Priority::utility).asyncAfter(0.5, [&] { journal.note("time-out"); });

    // Uptime starts at 100, so this step ends at 100.499, just short of the two 0.5 s deadlines.
    EXPECT_EQ(clock.advance(0.499), 0u);
    EXPECT_TRUE(journal.take().empty());
    // Reaching 100.5 makes both 0.5 s blocks due: one on the serial queue, one on the global
    // queue, and the count covers both queues.
    EXPECT_EQ(clock.advance(0.001), 2u);
    EXPECT_EQ(journal.take(), (Entries{{"flush", 100.5}, {"time-out", 100.5}}));
    EXPECT_EQ(clock.advance(10), 1u);
    // The entry reads 102.0, not 110.5, so a block due inside a long step runs with the clock at
    // its own deadline.
    EXPECT_EQ(journal.take(), (Entries{{"persist", 102.0}}));
    EXPECT_DOUBLE_EQ(clock.uptime(), 110.5);
    EXPECT_DOUBLE_EQ(uptimeNow(), 110.5);
    // Wall time moves with uptime: 5000 + 10.5.
    EXPECT_DOUBLE_EQ(wallNow(), 5010.5);
}

TEST(TestClock, BlocksScheduledByDueBlocksRunWithinTheSameAdvance) {
    TestClock clock;
    Queue queue("test.retry");
    Journal journal;
    // A retry loop: each attempt schedules the next 20 seconds later.
    std::function<void(int)> attempt = [&](int left) {
        journal.note("attempt");
        if (left > 0) {
            queue.asyncAfter(20, [&, left] { attempt(left - 1); });
        }
    };
    queue.asyncAfter(0.5, [&] { attempt(2); });
    // Traced: attempt(2) at 1000.5 schedules attempt(1) for 1020.5, which schedules attempt(0) for
    // 1040.5, which schedules nothing. All three lie within 60 s, so the single advance also runs
    // blocks added while it runs.
    EXPECT_EQ(clock.advance(60), 3u);
    EXPECT_EQ(journal.take(), (Entries{{"attempt", 1000.5}, {"attempt", 1020.5}, {"attempt", 1040.5}}));
}

TEST(TestClock, WorkLeftWhenTheClockGoesIsDropped) {
    auto ran = std::make_shared<bool>(false);
    {
        TestClock clock;
        Queue("test.dropped").asyncAfter(1, [ran] { *ran = true; });
    }
    TestClock again;
    // The block's deadline of 1 s has passed under the new clock, yet it never runs, because it
    // belonged to the destroyed clock.
    again.advance(5);
    EXPECT_FALSE(*ran);
}

TEST(TimerSource, TicksFromTheFirstDeadlineOnEveryIntervalNeverEarly) {
    TestClock clock;
    Queue queue("test.poll");
    Journal journal;
    TimerSource timer(queue);
    timer.schedule(0, 0.150, 0.050);
    timer.setEventHandler([&] { journal.note("tick"); });
    // Scheduled and given a handler but not resumed, the timer produces no tick even at its first
    // deadline.
    EXPECT_EQ(clock.advance(0), 0u) << "nothing fires before resume";
    timer.resume();

    EXPECT_EQ(clock.advance(0), 1u) << "the first deadline is now";
    EXPECT_EQ(clock.advance(0.149), 0u) << "a tick never comes before its deadline";
    // The clock goes from 1000.149 to 1000.650, passing deadlines at 0.15, 0.30, 0.45 and 0.60 s,
    // so four ticks.
    EXPECT_EQ(clock.advance(0.501), 4u);
    const auto ticks = journal.take();
    ASSERT_EQ(ticks.size(), 5u);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_NEAR(ticks[i].second, 1000.0 + 0.150 * static_cast<double>(i), 1e-9);
    }

    timer.cancel();
    EXPECT_TRUE(timer.isCancelled());
    // After cancel, a whole second of deadlines yields nothing.
    EXPECT_EQ(clock.advance(1), 0u);
    EXPECT_TRUE(journal.take().empty());
}

TEST(TimerSource, RescheduleReplacesTheDeadlinesAndADroppedCopyKeepsTicking) {
    TestClock clock;
    Queue queue("test.reschedule");
    Journal journal;
    {
        TimerSource timer(queue);
        timer.setEventHandler([&] { journal.note("tick"); });
        timer.schedule(1, 1, 0);
        timer.resume();
        // Only the 1001 tick falls in this step; the 1002 deadline lies beyond 1001.5.
        clock.advance(1.5);
        timer.schedule(2, 10, 0); // next tick 2 s from now, then every 10 s
    }
    // The TimerSource object is gone by now, and ticks still come at 1003.5, 1013.5 and 1023.5:
    // dropping it does not cancel the timer.
    clock.advance(25);
    EXPECT_EQ(journal.take(),
              (Entries{{"tick", 1001.0}, {"tick", 1003.5}, {"tick", 1013.5}, {"tick", 1023.5}}));
}

TEST(TimerSource, ReplacedHandlerAndCancelStopAPoll) {
    TestClock clock;
    Queue queue("test.stop");
    int ticks = 0; // touched only on the queue
    TimerSource timer(queue);
    timer.schedule(0, 0.15, 0.05);
    timer.setEventHandler([&] { ++ticks; });
    timer.resume();
    // Ticks at 0, 0.15 and 0.30 s reach the counting handler, giving 3.
    clock.advance(0.3);
    timer.setEventHandler([] {});
    // The tick at 0.45 s goes to the empty handler, so the count stays 3.
    clock.advance(0.15);
    timer.cancel();
    clock.advance(1);
    // Read through the queue, the only place the counter is touched.
    EXPECT_EQ(queue.sync([&] { return ticks; }), 3);
}

TEST(RealTime, DelayedBlocksAndTimersRunOnTheSystemClock) {
    using namespace std::chrono_literals;
    // Far longer than any wait here takes: a wait that runs out is a failure, not a hang. The state
    // is shared with the blocks, which may still run after such a failure.
    constexpr auto patience = 60s;
    struct State {
        std::vector<std::string> order; // touched only on the queue
        int ticks = 0;                  // touched only on the queue
        std::promise<void> laterRan;
        std::promise<void> thirdTick;
        std::promise<void> later;
    };
    const auto state = std::make_shared<State>();
    Queue queue("test.real");
    // Without a test clock the blocks fall due by themselves, in deadline order whatever the order
    // in which they were scheduled.
    queue.asyncAfter(0.3, [state] {
        state->order.emplace_back("later");
        state->laterRan.set_value();
    });
    queue.asyncAfter(0.01, [state] { state->order.emplace_back("sooner"); });
    // Waits only for "later", the block with the later deadline, even though it was scheduled
    // first; the order check below shows "sooner" ran before it.
    ASSERT_EQ(state->laterRan.get_future().wait_for(patience), std::future_status::ready);
    EXPECT_EQ(queue.sync([&] { return state->order; }), (std::vector<std::string>{"sooner", "later"}));

    TimerSource timer(queue);
    timer.schedule(0, 0.01, 0.005);
    timer.setEventHandler([state] {
        if (++state->ticks == 3) {
            state->thirdTick.set_value();
        }
    });
    timer.resume();
    // Cancels before asserting, so that a failed wait does not leave the timer ticking.
    const bool ticked = state->thirdTick.get_future().wait_for(patience) == std::future_status::ready;
    timer.cancel();
    ASSERT_TRUE(ticked);
    const int atCancel = queue.sync([&] { return state->ticks; });
    queue.asyncAfter(0.05, [state] { state->later.set_value(); });
    ASSERT_EQ(state->later.get_future().wait_for(patience), std::future_status::ready);
    // The count read at cancel still holds after a later delayed block has run on the same queue,
    // so no tick reached the handler in between.
    EXPECT_EQ(queue.sync([&] { return state->ticks; }), atCancel);
}

} // namespace
} // namespace halvern::dispatch
