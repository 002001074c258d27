/*
 * Counts, per socket cookie, the flows awaiting that socket, so the kernel gets one awaitSend at
 * the first and one stopAwaiting when the count falls back to zero.
 */
#include "platform/netfilter/kernel/AwaitedSockets.h"

namespace halvern::netfilter::kernel {

void AwaitedSockets::await(std::uint64_t cookie) {
    // operator[] inserts 0 for a new cookie, so only the first await sees 0 before the increment.
    if (awaited[cookie]++ == 0) {
        kernel->awaitSend(cookie);
    }
}

void AwaitedSockets::stop(std::uint64_t cookie) {
    // A cookie that was never awaited is ignored.
    if (const auto count = awaited.find(cookie); count != awaited.end() && --count->second == 0) {
        awaited.erase(count);
        kernel->stopAwaiting(cookie);
    }
}

std::size_t AwaitedSockets::awaiting(std::uint64_t cookie) const {
    const auto found = awaited.find(cookie);
    return found == awaited.end() ? 0 : found->second;
}

} // namespace halvern::netfilter::kernel
