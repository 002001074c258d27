#pragma once

#include "platform/files/FileIdentity.h"
#include "platform/netfilter/kernel/SocketDelivery.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace halvern::netfilter::kernel {

// The sockets the judge has cleared for delivery, each as long as a flow judged for it is open: what arrives
// for a socket is delivered while its record is the one judged (the latest of its flows' judgements). Used by
// the judge's thread.
class SocketClearances {
public:
    explicit SocketClearances(DeliveryGate* gate) : gate(gate) {}

    // A flow let go for the socket, judged by every program on its record at `version`; false when the kernel did
    // not take it.
    bool clear(std::uint64_t cookie, std::uint64_t version);
    // A flow cleared for the socket has ended.
    void release(std::uint64_t cookie);

private:
    DeliveryGate* const gate;
    struct Cleared {
        std::size_t flows = 0;     // open flows cleared
        std::uint64_t version = 0; // the latest judged
    };
    std::unordered_map<std::uint64_t, Cleared> sockets;
};

} // namespace halvern::netfilter::kernel
