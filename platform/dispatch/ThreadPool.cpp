#include "platform/dispatch/ThreadPool.h"

#include "platform/dispatch/WakeSignal.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>
#include <thread>

namespace halvern::dispatch::detail {

namespace {
constexpr auto idleLifetime = std::chrono::seconds(10);
}

// An idle thread, waiting for the job handed to it.
struct ThreadPool::Worker {
    std::function<void()> job; // the submitter's until it raises `handed`, then the worker's
    WakeSignal handed;
};

ThreadPool& ThreadPool::shared() {
    // Never destroyed: its detached threads may still be waiting on it while the process exits.
    static auto* pool = new ThreadPool();
    return *pool;
}

void ThreadPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex);
    if (idle.empty()) {
        lock.unlock();
        std::thread([this, job = std::move(job)]() mutable { work(std::move(job)); }).detach();
        return;
    }
    Worker* worker = idle.back();
    idle.pop_back();
    worker->job = std::move(job);
    lock.unlock();
    worker->handed.raise();
}

void ThreadPool::work(std::function<void()> job) {
    pthread_setname_np(pthread_self(), "halvern-queue");
    Worker self;
    for (;;) {
        job();
        job = nullptr; // release what the job holds before waiting
        {
            std::lock_guard lock(mutex);
            self.handed.lower();
            idle.push_back(&self);
        }
        if (!self.handed.awaitFor(idleLifetime)) {
            std::unique_lock lock(mutex);
            const auto listed = std::find(idle.begin(), idle.end(), &self);
            if (listed != idle.end()) {
                idle.erase(listed);
                return;
            }
            // A job was handed to it just now: its signal is on the way.
            lock.unlock();
            self.handed.await();
        }
        job = std::move(self.job); // written before the signal was raised
    }
}

} // namespace halvern::dispatch::detail
