#include "platform/dispatch/ThreadPool.h"

#include "platform/dispatch/WakeSignal.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <pthread.h>
#include <thread>

namespace halvern::dispatch::detail {

namespace {
constexpr auto idleLifetime = std::chrono::seconds(10);
// How long the starter waits after a failed start before it tries again: at first briefly, then, while starts
// keep failing, up to the longest pause.
constexpr auto firstRetryPause = std::chrono::milliseconds(10);
constexpr auto longestRetryPause = std::chrono::seconds(1);

// Starts a detached thread running `entry(argument)`; false when no thread can be started.
bool startDetached(void* (*entry)(void*), void* argument) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_t thread{};
    const bool started = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         ::pthread_create(&thread, &attributes, entry, argument) == 0;
    ::pthread_attr_destroy(&attributes);
    return started;
}
} // namespace

// An idle thread, waiting for the job handed to it.
struct ThreadPool::Worker {
    std::function<void()> job; // the submitter's until it raises `handed`, then the worker's
    WakeSignal handed;
};

// What a new worker thread starts with.
struct ThreadPool::Launch {
    ThreadPool* pool;
    std::function<void()> job;
};

ThreadPool& ThreadPool::shared() {
    // Never destroyed: its detached threads may still be waiting on it while the process exits.
    static auto* pool = new ThreadPool();
    return *pool;
}

void ThreadPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex);
    if (handToIdle(lock, job)) {
        return;
    }
    const bool othersWait = !waiting.empty();
    const bool startStarter = !hasStarter;
    hasStarter = true;
    lock.unlock();
    if (startStarter && !startStarterThread()) {
        lock.lock();
        hasStarter = false; // the next job that finds no idle thread tries again
        lock.unlock();
    }
    // While jobs wait, starts fail: this one waits behind them rather than try again.
    if (!othersWait && startWorker(job)) {
        return;
    }
    lock.lock();
    if (handToIdle(lock, job)) {
        return;
    }
    waiting.push_back(std::move(job));
    lock.unlock();
    jobsWaiting.notify_one();
}

// Under the lock: hands the job to the thread idle last, unlocks and wakes that thread; false, leaving the
// job and the lock as they were, when no thread is idle.
bool ThreadPool::handToIdle(std::unique_lock<std::mutex>& lock, std::function<void()>& job) {
    if (idle.empty()) {
        return false;
    }
    Worker* worker = idle.back();
    idle.pop_back();
    worker->job = std::move(job);
    lock.unlock();
    worker->handed.raise();
    return true;
}

bool ThreadPool::startStarterThread() {
    return startDetached(
        [](void* pool) -> void* {
            static_cast<ThreadPool*>(pool)->startWaitingJobs();
            return nullptr;
        },
        this);
}

// Starts a thread that runs the job, then other work; false, leaving the job as it was, when none can start.
bool ThreadPool::startWorker(std::function<void()>& job) {
    auto launch = std::make_unique<Launch>(Launch{this, std::move(job)});
    const bool started = startDetached(
        [](void* argument) -> void* {
            const std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
            launch->pool->work(std::move(launch->job));
            return nullptr;
        },
        launch.get());
    if (!started) {
        job = std::move(launch->job);
        return false;
    }
    launch.release(); // the new thread's
    return true;
}

void ThreadPool::work(std::function<void()> job) {
    pthread_setname_np(pthread_self(), "halvern-queue");
    Worker self;
    for (;;) {
        job();
        job = nullptr; // release what the job holds before waiting
        {
            std::lock_guard lock(mutex);
            if (!waiting.empty()) {
                // A job no thread could be started for: this is the thread it waited for.
                job = std::move(waiting.front());
                waiting.pop_front();
                continue;
            }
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

// The starter: starts a thread for each waiting job, oldest first, pausing longer after each failed start.
void ThreadPool::startWaitingJobs() {
    pthread_setname_np(pthread_self(), "halvern-starter");
    auto pause = firstRetryPause;
    std::unique_lock lock(mutex);
    for (;;) {
        jobsWaiting.wait(lock, [this] { return !waiting.empty(); });
        auto job = std::move(waiting.front());
        waiting.pop_front();
        lock.unlock();
        const bool started = startWorker(job);
        lock.lock();
        if (started) {
            pause = firstRetryPause;
            continue;
        }
        if (handToIdle(lock, job)) { // a thread came free meanwhile
            lock.lock();
            continue;
        }
        waiting.push_front(std::move(job));
        lock.unlock();
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, longestRetryPause);
        lock.lock();
    }
}

} // namespace halvern::dispatch::detail
