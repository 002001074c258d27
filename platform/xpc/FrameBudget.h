#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace halvern::xpc::detail {

// The bytes of received frames the process holds at once, across all its connections: read but not yet
// framed, and framed but not yet handled. A connection reserves room for a whole frame once its length has
// arrived (so that frames begun never wait for each other); one that cannot stops reading (its peer waits, as
// for any slow reader) until enough room is given back.
class FrameBudget {
public:
    // Four of the largest frames.
    static constexpr std::size_t capacity = 128 * 1024 * 1024;

    static FrameBudget& shared();

    // Takes `bytes` of room; false when there is not that much, and then `wake` runs (once, on a
    // releasing thread) when that much is free again.
    bool reserve(std::size_t bytes, std::function<void()> wake);
    // Gives room back and wakes the readers waiting for as much as is free.
    void release(std::size_t bytes);

    std::size_t used() const;
    // Readers waiting for room.
    std::size_t waiting() const;

private:
    FrameBudget() = default;

    mutable std::mutex mutex;
    struct Waiter {
        std::size_t bytes;
        std::function<void()> wake;
    };
    std::size_t inUse = 0;       // behind mutex
    std::vector<Waiter> waiters; // behind mutex
};

// Room in the budget held for one handled frame, given back when the last copy goes.
class FrameTicket {
public:
    explicit FrameTicket(std::size_t bytes) : bytes(bytes) {}
    ~FrameTicket();
    FrameTicket(const FrameTicket&) = delete;
    FrameTicket& operator=(const FrameTicket&) = delete;

private:
    std::size_t bytes;
};

} // namespace halvern::xpc::detail
