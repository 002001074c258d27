#include "platform/dispatch/Queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvern::dispatch {
namespace {

using namespace std::chrono_literals;

// Far longer than any wait here takes: a wait that runs out is a failure, not a hang.
constexpr auto patience = 60s;

// Counts arrivals, for a test to wait for a number of them with a deadline. Blocks hold it through
// a shared_ptr, so that those still running after a failed wait touch nothing of the test's frame.
class Arrivals {
public:
    void arrive() {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        changed.notify_all();
    }
    // Whether `expected` arrivals came within the patience.
    bool awaitCount(int expected) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] { return count >= expected; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0; // behind mutex
};

// Holds a serial queue busy until released (or until the patience runs out).
class Blocker {
public:
    explicit Blocker(const Queue& queue) {
        queue.async([state = state] {
            state->started.arrive();
            state->release.awaitCount(1);
        });
        EXPECT_TRUE(state->started.awaitCount(1));
    }
    ~Blocker() { open(); }
    void open() { state->release.arrive(); }

private:
    struct State {
        Arrivals started;
        Arrivals release;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

TEST(Queue, SyncOnAnIdleQueueRunsOnTheCallingThread) {
    Queue queue("test.idle");
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    queue.sync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, caller);
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
}

TEST(Queue, SyncOnABusyQueueWaitsBehindEarlierBlocksAndStillRunsOnTheCaller) {
    Queue queue("test.busy");
    std::vector<int> order; // touched only on the queue
    Blocker blocker(queue);
    queue.async([&] { order.push_back(1); });

    std::thread::id ranOn;
    std::thread caller([&] {
        queue.sync([&] {
            order.push_back(2);
            ranOn = std::this_thread::get_id();
        });
    });
    const auto callerId = caller.get_id();
    blocker.open();
    caller.join();

    // The block submitted before the sync call ran before it; the sync call ran on its own thread.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ranOn, callerId);
}

TEST(Queue, TrySyncRunsOnTheCallerOnlyWhenTheQueueIsFreeWithNothingWaiting) {
    Queue queue("test.try");
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    EXPECT_TRUE(queue.trySync([&] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, caller);

    bool ran = false;
    {
        Blocker blocker(queue);
        EXPECT_FALSE(queue.trySync([&] { ran = true; })); // held by a block
    }
    queue.sync([] {});
    EXPECT_FALSE(ran);

    // A block submitted and not yet run is never overtaken.
    std::vector<int> order; // touched only on the queue
    {
        Blocker blocker(queue);
        queue.async([&] { order.push_back(1); });
        blocker.open();
        while (!queue.trySync([&] { order.push_back(2); })) {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Nor is a queue the caller holds entered again.
    queue.sync([&] { EXPECT_FALSE(queue.trySync([&] { ran = true; })); });
    EXPECT_FALSE(ran);
}

TEST(Queue, SerialQueueRunsBlocksOneAtATimeInOrder) {
    Queue queue("test.order");
    std::vector<int> seen; // touched only on the queue
    std::atomic<int> running{0};
    bool overlapped = false;
    std::vector<std::thread> producers;
    for (int i = 0; i < 2000; ++i) {
        queue.async([&, i] {
            if (running.fetch_add(1) != 0) {
                overlapped = true;
            }
            seen.push_back(i);
            running.fetch_sub(1);
        });
        if (i % 100 == 0) {
            queue.sync([&] { seen.push_back(-1); }); // sync calls interleave in submission order too
        }
    }
    queue.sync([] {});
    EXPECT_FALSE(overlapped);
    std::vector<int> expected;
    for (int i = 0; i < 2000; ++i) {
        expected.push_back(i);
        if (i % 100 == 0) {
            expected.push_back(-1);
        }
    }
    EXPECT_EQ(seen, expected);
}

TEST(Queue, SyncCallersOnManyThreadsRunOneAtATimeAfterTheBlocksTheySubmittedBefore) {
    Queue queue("test.contended");
    constexpr int threads = 4;
    constexpr int rounds = 2000;
    std::vector<int> ran(threads, 0); // touched only on the queue
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> outOfOrder{0};
    const auto exclusive = [&](auto&& work) {
        if (running.fetch_add(1) != 0) {
            overlapped = true;
        }
        work();
        running.fetch_sub(1);
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if (i % 3 == 0) {
                    queue.async([&, t] { exclusive([&] { ++ran[t]; }); });
                }
                queue.sync([&, t, i] {
                    exclusive([&] {
                        if (ran[t] != i / 3 + 1) {
                            ++outOfOrder; // a block this thread submitted earlier has not run yet
                        }
                    });
                });
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(outOfOrder, 0);
}

TEST(Queue, NestedSyncOntoAnotherQueueWorks) {
    Queue outer("test.outer");
    Queue inner("test.inner");
    const int result = outer.sync([&] { return inner.sync([] { return 7; }) + 1; });
    EXPECT_EQ(result, 8);
}

TEST(QueueDeathTest, SyncOntoTheQueueRunningTheCallerStops) {
    Queue queue("test.self");
    EXPECT_DEATH(queue.sync([&] { queue.sync([] {}); }), "would deadlock");
    Queue other("test.other");
    EXPECT_DEATH(queue.sync([&] { other.sync([&] { queue.sync([] {}); }); }), "would deadlock");
}

TEST(QueueDeathTest, AnExceptionLeavingABlockTerminates) {
    EXPECT_DEATH(
        {
            Queue queue("test.throw");
            queue.sync([] { throw std::runtime_error("bug"); });
        },
        "");
    EXPECT_DEATH(
        {
            Queue queue("test.throw-async");
            queue.async([] { throw std::runtime_error("bug"); });
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        "");
}

TEST(Queue, GlobalQueueRunsBlocksConcurrently) {
    // Each block waits until every one has started: only concurrent execution finishes.
    constexpr int count = 16;
    auto started = std::make_shared<Arrivals>();
    auto done = std::make_shared<Arrivals>();
    for (int i = 0; i < count; ++i) {
        Queue::global(Priority::utility).async([started, done] {
            started->arrive();
            if (started->awaitCount(count)) {
                done->arrive();
            }
        });
    }
    EXPECT_TRUE(done->awaitCount(count));
}

TEST(Queue, BlocksWaitingOnOtherQueuesNeverStarveForThreads) {
    // Many serial queues, each running a block that waits for a sync onto the next queue, which is busy
    // until its own block gets a thread: a fixed-size pool would deadlock here.
    constexpr int count = 64;
    std::vector<Queue> queues;
    for (int i = 0; i < count; ++i) {
        queues.emplace_back("test.chain");
    }
    auto started = std::make_shared<Arrivals>();
    auto done = std::make_shared<Arrivals>();
    for (int i = 0; i < count; ++i) {
        queues[i].async([started, done] {
            started->arrive();
            if (started->awaitCount(count)) {
                done->arrive();
            }
        });
        if (i > 0) {
            queues[i - 1].async([next = queues[i]] { next.sync([] {}); });
        }
    }
    ASSERT_TRUE(done->awaitCount(count));
    for (auto& queue : queues) {
        queue.sync([] {});
    }
}

TEST(Queue, CopiesNameTheSameQueue) {
    Queue queue("test.copy");
    Queue copy = queue;
    EXPECT_TRUE(copy == queue);
    EXPECT_FALSE(Queue("test.copy") == queue);
    EXPECT_EQ(copy.label(), "test.copy");
    EXPECT_TRUE(Queue::global(Priority::utility) == Queue::global(Priority::utility));
    EXPECT_FALSE(Queue::global(Priority::utility) == Queue::global(Priority::defaultPriority));
}

} // namespace
} // namespace halvern::dispatch
