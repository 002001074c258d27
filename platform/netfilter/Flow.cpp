/*
 * Converts traffic directions and socket protocols to and from their lowercase text names; parsing
 * is exact and case-sensitive.
 */
#include "platform/netfilter/Flow.h"

namespace halvern::netfilter {

std::string_view toText(TrafficDirection direction) {
    switch (direction) {
    case TrafficDirection::inbound:
        return "inbound";
    case TrafficDirection::outbound:
        return "outbound";
    case TrafficDirection::any:
        break;
    }
    // Reached for any, and for any value outside the three named ones.
    return "any";
}

std::optional<TrafficDirection> trafficDirectionFromText(std::string_view text) {
    if (text == "inbound") {
        return TrafficDirection::inbound;
    }
    if (text == "outbound") {
        return TrafficDirection::outbound;
    }
    // Only "inbound" and "outbound" parse; "any" yields nothing.
    return std::nullopt;
}

std::string_view toText(SocketProtocol protocol) {
    // Every value other than udp reads as "tcp".
    return protocol == SocketProtocol::udp ? "udp" : "tcp";
}

std::optional<SocketProtocol> socketProtocolFromText(std::string_view text) {
    if (text == "tcp") {
        return SocketProtocol::tcp;
    }
    if (text == "udp") {
        return SocketProtocol::udp;
    }
    return std::nullopt;
}

} // namespace halvern::netfilter
