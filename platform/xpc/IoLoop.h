#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace halvern::xpc::detail {

// Something that waits for events on a descriptor.
class Pollable {
public:
    virtual ~Pollable() = default;
    // Runs on the loop's thread.
    virtual void onEvents(std::uint32_t events) = 0;
};

// The one thread that waits on every socket of the process (epoll), reads what arrives and writes what
// could not be written at once.
class IoLoop {
public:
    static IoLoop& shared();

    // Watches the descriptor for the events (EPOLLIN, EPOLLOUT, ...); the loop holds the pollable until
    // removed. Returns the registration's token.
    std::uint64_t add(int descriptor, std::uint32_t events, std::shared_ptr<Pollable> pollable);
    void modify(int descriptor, std::uint64_t token, std::uint32_t events);
    // Stops watching. Call it on the loop's thread, before closing the descriptor.
    void remove(int descriptor, std::uint64_t token);

    // Runs the function on the loop's thread: at once when called there, else soon.
    void run(std::function<void()> function);
    // Runs the function on the loop's thread soon, never before returning.
    void post(std::function<void()> function);
    // Runs the function on the loop's thread once `delay` has passed (real time).
    void runAfter(std::chrono::milliseconds delay, std::function<void()> function);
    bool isLoopThread() const;

private:
    IoLoop();
    void loop();
    // Milliseconds until the next delayed function is due; -1 when none waits.
    int nextTimeout();
    void runDue();
    void wakeUp();

    int epoll = -1;
    int wake = -1;
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<Pollable>> pollables;              // behind mutex
    std::vector<std::function<void()>> posted;                                           // behind mutex
    std::uint64_t nextToken = 1;                                                         // behind mutex
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed; // behind mutex
};

} // namespace halvern::xpc::detail
