#pragma once

#include "platform/netfilter/kernel/AwaitedSockets.h"
#include "platform/netfilter/kernel/FlowIndex.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace halvern::netfilter::kernel {

// The datagram and echo flows bound to their sockets in the kernel (their packets leave from that socket only),
// and the lifetime of each binding: bound while its flow is open, filed under its socket (which the kernel is asked
// to tell of, so that the flow ends as the socket closes); sealed as the flow ends, so that nothing of its
// connection leaves; released once nothing can still be on its way, two passes over the open flows later. The
// flows of closed sockets wait here for the slices of work that end them. Used by one thread.
class FlowBindings {
public:
    FlowBindings(SenderRecords* kernel, AwaitedSockets& awaited) : kernel(kernel), awaited(awaited) {}

    // Binds an open flow to its socket; false when the kernel did not take it (nothing is filed).
    bool bind(const FlowKey& key, std::uint64_t cookie);
    // A bound flow has ended. The kernel's entry for its addresses and ports goes to `twin`, the socket of the
    // flow of the other direction on them, when that one is bound too; else it is sealed, and released later.
    void unbind(const FlowKey& key, std::uint64_t cookie, std::optional<std::uint64_t> twin);
    // The flows bound to the socket.
    std::vector<FlowKey> ofSocket(std::uint64_t cookie) const { return bySocket.flowsOf(cookie); }

    // The socket has closed: each of its flows is to be ended, in the slices of work to come.
    void socketClosed(std::uint64_t cookie);
    // One flow of the socket is to be ended (its socket closed before it was bound).
    void endLater(std::uint64_t cookie, const FlowKey& key) { closing.emplace_back(cookie, key); }
    bool hasClosing() const { return !closing.empty(); }
    // The next flow to end, with its socket.
    std::optional<std::pair<std::uint64_t, FlowKey>> nextClosing();

    // A pass over the open flows begins.
    void passBegun() { ++passes; }
    bool hasSealed() const { return !sealed.empty(); }
    // Whether the earliest flow sealed has been sealed long enough to be released.
    bool releaseDue() const { return !sealed.empty() && sealed.front().first + 2 <= passes; }
    // That flow, no longer counted sealed: the caller releases it unless it is bound again meanwhile.
    FlowTuple takeDue();
    void release(const FlowTuple& flow) { kernel->releaseFlow(flow); }

    // Every flow has ended at once (the filter no longer runs): what is bound, sealed or awaited in the kernel
    // stays as it is.
    void clear();

private:
    SenderRecords* const kernel;
    AwaitedSockets& awaited;
    FlowIndex<std::uint64_t> bySocket;
    // Bound flows of closed sockets still to end, with their sockets.
    std::vector<std::pair<std::uint64_t, FlowKey>> closing;
    // Bound flows that have ended, in order, with the pass that sealed them.
    std::deque<std::pair<std::uint64_t, FlowTuple>> sealed;
    std::uint64_t passes = 0;
};

} // namespace halvern::netfilter::kernel
