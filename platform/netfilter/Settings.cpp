/*
 * Decides the filter action for a flow. actionFor walks the rules in order, and
 * NetworkRule::matches checks each rule's direction, protocol and address prefixes. Both addresses
 * are parsed into one 16-byte form and compared bit by bit.
 */
#include "platform/netfilter/Settings.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>

namespace halvern::netfilter {
namespace {

// An address as 16 bytes (IPv4 in the mapped form) and the number of its significant bits.
struct Address {
    std::array<std::uint8_t, 16> bytes{};
    std::uint32_t bits = 0;
};

std::optional<Address> parseAddress(const std::string& text) {
    Address address;
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address.bytes[10] = 0xFF;
        address.bytes[11] = 0xFF;
        std::memcpy(address.bytes.data() + 12, &v4, 4);
        address.bits = 32;
        return address;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(address.bytes.data(), &v6, 16);
        address.bits = 128;
        return address;
    }
    return std::nullopt;
}

bool prefixMatches(const std::optional<HostEndpoint>& network, std::uint32_t prefix,
                   const std::optional<HostEndpoint>& endpoint) {
    if (!network) {
        return true;
    }
    if (!endpoint) {
        return false;
    }
    const auto want = parseAddress(network->hostname);
    const auto have = parseAddress(endpoint->hostname);
    // A mismatch of address families never matches, and neither does an unparseable hostname or a
    // prefix longer than the address.
    if (!want || !have || want->bits != have->bits || prefix > want->bits) {
        return false;
    }
    const std::uint32_t skip = 128 - want->bits; // the mapped prefix of IPv4
    const std::uint32_t bits = skip + prefix;
    for (std::uint32_t bit = skip; bit < bits; ++bit) {
        // Bits run from the most significant bit of each byte, in network byte order.
        const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
        if ((want->bytes[bit / 8] & mask) != (have->bytes[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool NetworkRule::matches(const Flow& flow) const {
    if (direction != TrafficDirection::any && direction != flow.direction) {
        return false;
    }
    const auto* socket = dynamic_cast<const SocketFlow*>(&flow);
    // A protocol or network condition can only hold for a socket flow; a plain flow fails it.
    if (protocol != NetworkRuleProtocol::any) {
        if (socket == nullptr) {
            return false;
        }
        const auto wanted = protocol == NetworkRuleProtocol::tcp ? SocketProtocol::tcp : SocketProtocol::udp;
        if (socket->socketProtocol != wanted) {
            return false;
        }
    }
    if (remoteNetwork || localNetwork) {
        if (socket == nullptr) {
            return false;
        }
        return prefixMatches(remoteNetwork, remotePrefix, socket->remoteEndpoint) &&
               prefixMatches(localNetwork, localPrefix, socket->localEndpoint);
    }
    return true;
}

FilterAction FilterSettings::actionFor(const Flow& flow) const {
    // The first matching rule wins, so rule order matters. With no rules, or no match,
    // defaultAction decides.
    for (const auto& rule : rules) {
        if (rule.networkRule.matches(flow)) {
            return rule.action;
        }
    }
    return defaultAction;
}

} // namespace halvern::netfilter
