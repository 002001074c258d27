#include "platform/xpc/IoLoop.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace halvern::xpc::detail {
namespace {

constexpr std::uint64_t wakeToken = 0;
thread_local bool onLoopThread = false;

} // namespace

IoLoop& IoLoop::shared() {
    // Never destroyed: its thread may be waiting in it while the process exits.
    static auto* loop = new IoLoop();
    return *loop;
}

IoLoop::IoLoop() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || wake < 0) {
        std::perror("xpc: cannot start the socket loop");
        std::abort();
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeToken;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
    std::thread([this] { loop(); }).detach();
}

std::uint64_t IoLoop::add(int descriptor, std::uint32_t events, std::shared_ptr<Pollable> pollable) {
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mutex);
        token = nextToken++;
        pollables.emplace(token, std::move(pollable));
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, descriptor, &event) != 0) {
        std::lock_guard lock(mutex);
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
    if (onLoopThread) {
        function();
        return;
    }
    {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(function));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
}

bool IoLoop::isLoopThread() const {
    return onLoopThread;
}

void IoLoop::loop() {
    pthread_setname_np(pthread_self(), "halvern-sockets");
    onLoopThread = true;
    epoll_event events[64];
    for (;;) {
        const int count = ::epoll_wait(epoll, events, 64, -1);
        for (int index = 0; index < count; ++index) {
            const auto token = events[index].data.u64;
            if (token == wakeToken) {
                std::uint64_t ignored = 0;
                [[maybe_unused]] const auto read = ::read(wake, &ignored, sizeof ignored);
                std::vector<std::function<void()>> functions;
                {
                    std::lock_guard lock(mutex);
                    functions.swap(posted);
                }
                for (auto& function : functions) {
                    function();
                }
                continue;
            }
            std::shared_ptr<Pollable> pollable;
            {
                std::lock_guard lock(mutex);
                const auto found = pollables.find(token);
                if (found != pollables.end()) {
                    pollable = found->second;
                }
            }
            // A registration removed earlier in this batch has no pollable any more.
            if (pollable) {
                pollable->onEvents(events[index].events);
            }
        }
    }
}

} // namespace halvern::xpc::detail
