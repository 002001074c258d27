#pragma once

#include "platform/netfilter/kernel/FlowSenders.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace halvern::netfilter::kernel {

// The sockets the kernel is asked to tell of (their next send, their closing): each from the first of the judge's
// flows that awaits it (one waiting for its sender's record, or bound to it) until the last stops. Used by one
// thread.
class AwaitedSockets {
public:
    explicit AwaitedSockets(SenderRecords* kernel) : kernel(kernel) {}

    // A flow awaits the socket; the kernel is asked at the first.
    void await(std::uint64_t cookie);
    // A flow that awaited the socket no longer does; the kernel is told at the last.
    void stop(std::uint64_t cookie);
    // How many flows await the socket.
    std::size_t awaiting(std::uint64_t cookie) const;
    // Every flow has stopped at once: the kernel is told nothing.
    void clear() { awaited.clear(); }

private:
    SenderRecords* const kernel;
    std::unordered_map<std::uint64_t, std::size_t> awaited;
};

} // namespace halvern::netfilter::kernel
