#include "platform/dispatch/Queue.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace halvern::dispatch {
namespace {

using namespace std::chrono_literals;

// Whether the host loop would be woken now.
bool wakeupPending() {
    pollfd ready{mainQueueDescriptor(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
}

// The tests drive the main queue from the test's thread, as a host loop would.
class MainQueue : public ::testing::Test {
protected:
    void SetUp() override { drainMainQueue(); }
};

TEST_F(MainQueue, BlocksRunOnlyOnTheDrivingThreadInTheOrderSubmitted) {
    EXPECT_FALSE(wakeupPending());
    std::vector<std::pair<int, int>> seen; // touched only on the main queue
    std::vector<std::thread::id> ranOn;    // touched only on the main queue
    std::vector<std::thread> producers;
    constexpr int threads = 4;
    constexpr int blocks = 100;
    for (int t = 0; t < threads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < blocks; ++i) {
                Queue::main().async([&, t, i] {
                    seen.emplace_back(t, i);
                    ranOn.push_back(std::this_thread::get_id());
                });
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(wakeupPending());

    EXPECT_EQ(drainMainQueue(), std::size_t{threads * blocks});
    EXPECT_FALSE(wakeupPending());
    ASSERT_EQ(seen.size(), std::size_t{threads * blocks});
    std::vector<int> next(threads, 0);
    for (const auto& [t, i] : seen) {
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
    EXPECT_EQ(ranOn, std::vector<std::thread::id>(seen.size(), std::this_thread::get_id()));
}

TEST_F(MainQueue, ABlockSubmittedByAMainBlockWaitsForTheNextTurn) {
    std::vector<int> order; // touched only on the main queue
    std::size_t nested = 99;
    Queue::main().async([&] {
        order.push_back(1);
        Queue::main().async([&] { order.push_back(2); });
        nested = drainMainQueue(); // a nested event loop inside a block
    });
    EXPECT_EQ(drainMainQueue(), 1u);
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(nested, 0u);
    EXPECT_TRUE(wakeupPending());
    EXPECT_EQ(drainMainQueue(), 1u);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(wakeupPending());
}

TEST_F(MainQueue, SyncFromAnotherThreadRunsOnTheDrivingThread) {
    // Shared with the caller thread, which outlives the test should the main queue never run it.
    auto result = std::make_shared<std::promise<std::thread::id>>();
    std::thread([result] {
        result->set_value(Queue::main().sync([] { return std::this_thread::get_id(); }));
    }).detach();
    auto future = result->get_future();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{mainQueueDescriptor(), POLLIN, 0};
        ::poll(&ready, 1, 100);
        drainMainQueue();
    }
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(future.get(), std::this_thread::get_id());
}

TEST(MainQueueDeathTest, SyncFromTheDrivingThreadStops) {
    EXPECT_DEATH(
        {
            drainMainQueue();
            Queue::main().sync([] {});
        },
        "would deadlock");
    EXPECT_DEATH(
        {
            Queue::main().async([] { Queue::main().sync([] {}); });
            drainMainQueue();
        },
        "would deadlock");
}

TEST(MainQueueDeathTest, DispatchMainDrivesTheMainQueue) {
    EXPECT_EXIT(
        {
            ::alarm(60); // a dispatchMain that never runs the block fails instead of hanging
            Queue::main().async([] { ::_exit(7); });
            dispatchMain();
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
} // namespace halvern::dispatch
