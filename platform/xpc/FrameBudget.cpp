/*
 * One byte budget is shared by all connections. reserve either takes room or queues the caller's
 * wake function. release is called directly or by a FrameTicket's destructor; it frees room, then
 * runs the wake functions of the waiters that now fit.
 */
#include "platform/xpc/FrameBudget.h"

namespace halvern::xpc::detail {

FrameBudget& FrameBudget::shared() {
    // Never destroyed: tickets may be given back while the process exits.
    static auto* budget = new FrameBudget();
    return *budget;
}

bool FrameBudget::reserve(std::size_t bytes, std::function<void()> wake) {
    std::lock_guard lock(mutex);
    // capacity - inUse cannot wrap, since reserve adds only what fits and release clamps.
    if (bytes > capacity - inUse) {
        waiters.push_back({bytes, std::move(wake)});
        return false;
    }
    inUse += bytes;
    return true;
}

void FrameBudget::release(std::size_t bytes) {
    if (bytes == 0) {
        return;
    }
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(mutex);
        // Clamped, so giving back more than is held leaves zero rather than wrapping.
        inUse -= bytes < inUse ? bytes : inUse;
        const auto free = capacity - inUse;
        // Each waiter is measured against the same free amount, and no room is taken for it.
        // Several waiters whose sum exceeds the free room may all be woken.
        std::erase_if(waiters, [&](Waiter& waiter) {
            if (waiter.bytes > free) {
                return false;
            }
            woken.push_back(std::move(waiter.wake));
            return true;
        });
    }
    // Wakes run after the lock is dropped, so a wake that calls reserve again does not deadlock on
    // the non-recursive mutex.
    for (auto& wake : woken) {
        wake();
    }
}

std::size_t FrameBudget::used() const {
    std::lock_guard lock(mutex);
    return inUse;
}

std::size_t FrameBudget::waiting() const {
    std::lock_guard lock(mutex);
    return waiters.size();
}

FrameTicket::~FrameTicket() {
    if (bytes > 0) {
        FrameBudget::shared().release(bytes);
    }
}

} // namespace halvern::xpc::detail
