#pragma once

#include "platform/files/FileIdentity.h"
#include "platform/netfilter/kernel/SocketDelivery.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace halvern::netfilter::kernel {

// The sockets the judge has cleared for delivery, each as long as a flow judged for it is open: what arrives
// for a socket is delivered while the programs a census found holding it, as the flow was judged, are its
// holders. Used by the judge's thread.
class SocketClearances {
public:
    explicit SocketClearances(DeliveryGate* gate) : gate(gate) {}

    // A flow let go for the socket, judged by every program the census begun at change number `epoch` found
    // holding it; false when the kernel did not take it.
    bool clear(std::uint64_t cookie, std::uint64_t epoch, std::span<const files::FileIdentity> programs);
    // A flow cleared for the socket has ended.
    void release(std::uint64_t cookie);

private:
    DeliveryGate* const gate;
    std::unordered_map<std::uint64_t, std::size_t> flows; // open flows cleared, by socket
};

} // namespace halvern::netfilter::kernel
