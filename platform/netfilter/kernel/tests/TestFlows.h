#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstdint>
#include <netinet/in.h>

namespace halvern::netfilter::kernel {

// An IPv4 flow between unnamed addresses, by its protocol and ports.
inline FlowKey testFlow(std::uint8_t protocol, std::uint16_t localPort, std::uint16_t remotePort,
                        bool inbound = false) {
    FlowKey key;
    key.tuple.protocol = protocol;
    key.tuple.local.family = AF_INET;
    key.tuple.remote.family = AF_INET;
    key.tuple.localPort = localPort;
    key.tuple.remotePort = remotePort;
    key.inbound = inbound;
    return key;
}

} // namespace halvern::netfilter::kernel
