#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace halvern::dispatch::detail {

// The threads that run queue work. A job is handed to an idle thread, the one idle last (whose memory is the
// warmest), or, when every thread is busy (a block may wait on another queue), to a new one; a thread idle
// for a while ends, so the pool stays as small as the work allows. A job wakes only the thread it is handed
// to.
//
// A job no thread can be started for (the user's process limit reached) waits for one: the next thread that
// finishes its job takes it, and the pool's starter, a thread of its own that runs no job (so that it cannot
// be stuck in one), starts threads for the waiting jobs until a start succeeds. The starter is started with
// the pool's first thread, while threads can still start.
class ThreadPool {
public:
    static ThreadPool& shared();

    void submit(std::function<void()> job);

private:
    struct Worker;
    struct Launch;

    ThreadPool() = default;
    void work(std::function<void()> job);
    bool startStarterThread();
    void startWaitingJobs();
    bool startWorker(std::function<void()>& job);
    bool handToIdle(std::unique_lock<std::mutex>& lock, std::function<void()>& job);

    std::mutex mutex;
    std::vector<Worker*> idle; // behind mutex: the idle threads, the one idle last at the back
    // Behind mutex: the jobs no thread could be started for, oldest first.
    std::deque<std::function<void()>> waiting;
    bool hasStarter = false;             // behind mutex: the starter runs, or is being started
    std::condition_variable jobsWaiting; // the starter waits on it for `waiting` to fill
};

} // namespace halvern::dispatch::detail
