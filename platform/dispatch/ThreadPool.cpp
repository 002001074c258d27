#include "platform/dispatch/ThreadPool.h"

#include <chrono>
#include <pthread.h>
#include <thread>

namespace halvern::dispatch::detail {

namespace {
constexpr auto idleLifetime = std::chrono::seconds(10);
}

ThreadPool& ThreadPool::shared() {
    // Never destroyed: its detached threads may still be waiting on it while the process exits.
    static auto* pool = new ThreadPool();
    return *pool;
}

void ThreadPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex);
    jobs.push_back(std::move(job));
    if (jobs.size() > idleThreads) {
        lock.unlock();
        std::thread([this] { work(); }).detach();
    } else {
        lock.unlock();
        available.notify_one();
    }
}

void ThreadPool::work() {
    pthread_setname_np(pthread_self(), "halvern-queue");
    std::unique_lock lock(mutex);
    for (;;) {
        while (jobs.empty()) {
            ++idleThreads;
            const bool woken = available.wait_for(lock, idleLifetime, [this] { return !jobs.empty(); });
            --idleThreads;
            if (!woken) {
                return;
            }
        }
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr; // release what the job holds before waiting again
        lock.lock();
    }
}

} // namespace halvern::dispatch::detail
