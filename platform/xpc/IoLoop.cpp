/*
 * Runs one process-wide thread that waits in epoll on registered descriptors and on an eventfd
 * used only to wake it. Each registration is kept in a map under a token, and the token rides in
 * the epoll event so the thread can find the pollable to call. Other threads hand work in through
 * a posted queue or a time-ordered map of delayed functions, then write to the eventfd. All shared
 * maps and queues sit behind one mutex, and every piece of work runs outside it.
 */
#include "platform/xpc/IoLoop.h"

#include "platform/log/Logger.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace halvern::xpc::detail {
namespace {

// Tokens handed out by add() start at 1, so 0 never names a pollable; it marks the wake
// descriptor, and add() returns it to mean failure.
constexpr std::uint64_t wakeToken = 0;
// Set only by the loop's own thread, so run() and isLoopThread() answer true there and false on
// every other thread.
thread_local bool onLoopThread = false;

// Work on the loop must not end the loop: what fails is logged and the loop goes on.
template <typename Work>
void guarded(const char* what, Work&& work) {
    // Any exception, of any type, is caught here so that one failing handler cannot unwind out of
    // loop() and stop the thread.
    try {
        work();
    } catch (const std::exception& error) {
        Logger("com.tovesmark.halvern", "xpc").error("Socket loop: {} failed: {}", what, error.what());
    } catch (...) {
        Logger("com.tovesmark.halvern", "xpc").error("Socket loop: {} failed", what);
    }
}

} // namespace

IoLoop& IoLoop::shared() {
    // Never destroyed: its thread may be waiting in it while the process exits.
    static auto* loop = new IoLoop();
    return *loop;
}

IoLoop::IoLoop() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Writes to an eventfd add to its counter, so several wakeUp() calls before the loop reads
    // collapse into one readiness and one read.
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || wake < 0) {
        std::perror("xpc: cannot start the socket loop");
        // Without epoll or the wake descriptor, nothing in the process could be served, so startup
        // stops here.
        std::abort();
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeToken;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
    // The thread captures `this`, which is fine because shared() never deletes the loop.
    std::thread([this] { loop(); }).detach();
}

std::uint64_t IoLoop::add(int descriptor, std::uint32_t events, std::shared_ptr<Pollable> pollable) {
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mutex);
        token = nextToken++;
        // Stored before epoll_ctl, so an event that fires as soon as the descriptor is added
        // already finds its pollable.
        pollables.emplace(token, std::move(pollable));
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, descriptor, &event) != 0) {
        std::lock_guard lock(mutex);
        // The registration is undone, and the pollable reference is dropped, so a failed add
        // leaves nothing behind; callers see token 0.
        pollables.erase(token);
        return 0;
    }
    return token;
}

void IoLoop::modify(int descriptor, std::uint64_t token, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, descriptor, &event);
}

void IoLoop::remove(int descriptor, std::uint64_t token) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, descriptor, nullptr);
    // Moved out under the lock, so if this was the last reference the pollable is destroyed at
    // return, after the mutex has been released.
    std::shared_ptr<Pollable> removed;
    {
        std::lock_guard lock(mutex);
        const auto found = pollables.find(token);
        if (found != pollables.end()) {
            removed = std::move(found->second);
            pollables.erase(found);
        }
    }
}

void IoLoop::run(std::function<void()> function) {
    // On the loop thread the function runs at once, so work can be ordered with the code around it
    // instead of waiting for a later turn.
    if (onLoopThread) {
        function();
        return;
    }
    post(std::move(function));
}

void IoLoop::post(std::function<void()> function) {
    {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(function));
    }
    wakeUp();
}

void IoLoop::runAfter(std::chrono::milliseconds delay, std::function<void()> function) {
    {
        std::lock_guard lock(mutex);
        // Equal deadlines go in after those already there, so functions due at the same moment run
        // in the order they were scheduled.
        delayed.emplace(std::chrono::steady_clock::now() + delay, std::move(function));
    }
    // The loop may be waiting with a later deadline, or none.
    wakeUp();
}

void IoLoop::wakeUp() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
}

bool IoLoop::isLoopThread() const {
    return onLoopThread;
}

int IoLoop::nextTimeout() {
    std::lock_guard lock(mutex);
    if (delayed.empty()) {
        return -1;
    }
    // Rounding up keeps the loop from waking a little early and spinning: 2.3 ms left gives a 3 ms
    // wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(delayed.begin()->first -
                                                                   std::chrono::steady_clock::now());
    // A deadline already passed gives 0, a poll without waiting. The wait is capped at 60 s, so 90
    // s left gives 60000, and the loop then recomputes.
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

void IoLoop::runDue() {
    std::vector<std::function<void()>> due;
    {
        // Due functions are taken out under the lock and run after it is released, so they may
        // call post() or runAfter() themselves.
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        while (!delayed.empty() && delayed.begin()->first <= now) {
            due.push_back(std::move(delayed.begin()->second));
            delayed.erase(delayed.begin());
        }
    }
    for (auto& function : due) {
        guarded("delayed work", function);
    }
}

void IoLoop::loop() {
    pthread_setname_np(pthread_self(), "halvern-sockets");
    onLoopThread = true;
    epoll_event events[64];
    for (;;) {
        // Failed waits such as EINTR give a negative count; the batch is skipped and due work
        // still runs.
        const int count = ::epoll_wait(epoll, events, 64, nextTimeout());
        for (int index = 0; index < count; ++index) {
            const auto token = events[index].data.u64;
            if (token == wakeToken) {
                std::uint64_t ignored = 0;
                // Reading resets the eventfd counter to zero, so the wake descriptor stops
                // reporting until the next wakeUp().
                [[maybe_unused]] const auto read = ::read(wake, &ignored, sizeof ignored);
                std::vector<std::function<void()>> functions;
                {
                    std::lock_guard lock(mutex);
                    // Swapping takes the whole queue at once. Work posted while these functions
                    // run lands in the fresh queue and writes the eventfd again, so it runs on a
                    // later turn.
                    functions.swap(posted);
                }
                for (auto& function : functions) {
                    guarded("posted work", function);
                }
                continue;
            }
            std::shared_ptr<Pollable> pollable;
            {
                std::lock_guard lock(mutex);
                const auto found = pollables.find(token);
                if (found != pollables.end()) {
                    // The copy keeps the pollable alive through onEvents, even if its handler
                    // removes its own registration.
                    pollable = found->second;
                }
            }
            // A registration removed earlier in this batch has no pollable any more.
            if (pollable) {
                guarded("socket events", [&] { pollable->onEvents(events[index].events); });
            }
        }
        // Runs after every batch, and also when the wait ended only because the nearest deadline
        // came.
        runDue();
    }
}

} // namespace halvern::xpc::detail
