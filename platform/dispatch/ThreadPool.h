#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace halvern::dispatch::detail {

// The threads that run queue work. A job never waits for a free thread: it is handed to an idle thread, the
// one idle last (whose memory is the warmest), or, when every thread is busy (a block may wait on another
// queue), to a new one; a thread idle for a while ends, so the pool stays as small as the work allows. A job
// wakes only the thread it is handed to.
class ThreadPool {
public:
    static ThreadPool& shared();

    void submit(std::function<void()> job);

private:
    struct Worker;

    ThreadPool() = default;
    void work(std::function<void()> job);

    std::mutex mutex;
    std::vector<Worker*> idle; // behind mutex: the idle threads, the one idle last at the back
};

} // namespace halvern::dispatch::detail
