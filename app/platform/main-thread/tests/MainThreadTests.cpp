#include "app/platform/main-thread/MainThread.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "platform/dispatch/Queue.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace halvern::app {
namespace {

using testing::processEventsUntil;

TEST(MainThreadTest, CallsPostedFromQueuesRunOnTheGuiThreadInTheOrderEachQueuePostedThem) {
    constexpr int callsPerQueue = 200;
    const dispatch::Queue first("main-thread.first");
    const dispatch::Queue second("main-thread.second");
    // These are touched only by posted calls, which run on the GUI thread. The queue-side flag is
    // atomic because queue threads write it.
    std::vector<int> fromFirst, fromSecond; // GUI thread
    bool allOnGuiThread = true;              // GUI thread
    std::atomic<bool> queuesSawMainThread{false};
    for (int index = 0; index < callsPerQueue; ++index) {
        first.async([&, index] {
            // This must stay false for the test to exercise posting across threads.
            queuesSawMainThread = queuesSawMainThread || MainThread::isCurrent();
            MainThread::post([&, index] {
                allOnGuiThread = allOnGuiThread && MainThread::isCurrent();
                fromFirst.push_back(index);
            });
        });
        second.async([&, index] {
            MainThread::post([&, index] {
                allOnGuiThread = allOnGuiThread && MainThread::isCurrent();
                fromSecond.push_back(index);
            });
        });
    }
    // Only the order within each queue is checked; calls from the two queues may interleave in any
    // way.
    ASSERT_TRUE(processEventsUntil(
        [&] { return fromFirst.size() == callsPerQueue && fromSecond.size() == callsPerQueue; }));
    EXPECT_TRUE(MainThread::isCurrent());
    EXPECT_FALSE(queuesSawMainThread);
    EXPECT_TRUE(allOnGuiThread);
    for (int index = 0; index < callsPerQueue; ++index) {
        ASSERT_EQ(fromFirst[index], index);
        ASSERT_EQ(fromSecond[index], index);
    }
}

TEST(MainThreadTest, ACallPostedOnTheGuiThreadWaitsForTheEventLoop) {
    // A result delivered while its caller is still on the stack would re-enter the caller.
    int runs = 0;
    MainThread::post([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(processEventsUntil([&] { return runs == 1; }));
}

TEST(MainThreadTest, BoundCompletionsGetTheirArgumentsOnTheGuiThreadWhileTheReceiverLives) {
    auto receiver = std::make_unique<QObject>();
    std::vector<std::string> replies; // GUI thread
    bool allOnGuiThread = true;       // GUI thread
    std::function<void(std::string, int)> reply =
        MainThread::bind(receiver.get(), [&](std::string text, int number) {
            allOnGuiThread = allOnGuiThread && MainThread::isCurrent();
            replies.push_back(text + "/" + std::to_string(number));
        });
    std::thread worker([reply] {
        const std::string text = "reply";
        // An lvalue whose storage lives on the worker's stack: the wrapper copies it, so the copy
        // outlives the worker.
        reply(text, 1);
        reply(std::string("second"), 2);
    });
    worker.join();
    ASSERT_TRUE(processEventsUntil([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies, (std::vector<std::string>{"reply/1", "second/2"}));
    EXPECT_TRUE(allOnGuiThread);

    // A reply that arrives after its receiver is gone is dropped: posted while the receiver lived,
    // but its turn comes after the receiver was destroyed.
    std::thread late([reply] { reply("late", 3); });
    // Joining makes sure the call was posted while the receiver lived. The reset then destroys the
    // receiver before the event loop gets to that call.
    late.join();
    receiver.reset();
    bool marker = false;
    // Posted after the late reply, so once the marker has run, the late reply has had its turn and
    // was dropped.
    MainThread::post([&] { marker = true; });
    ASSERT_TRUE(processEventsUntil([&] { return marker; }));
    EXPECT_EQ(replies.size(), 2u);
}

} // namespace
} // namespace halvern::app
