#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace halvern::dispatch::detail {

// The threads that run queue work. A job never waits for a free thread: when every thread is busy (a block
// may wait on another queue) a new one starts, and a thread idle for a while ends, so the pool stays as
// small as the work allows.
class ThreadPool {
public:
    static ThreadPool& shared();

    void submit(std::function<void()> job);

private:
    ThreadPool() = default;
    void work();

    std::mutex mutex;
    std::condition_variable available;
    std::deque<std::function<void()>> jobs; // behind mutex
    std::size_t idleThreads = 0;            // behind mutex
};

} // namespace halvern::dispatch::detail
