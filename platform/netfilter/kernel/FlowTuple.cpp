/*
 * Formats an address as text with inet_ntop, giving an empty string when the family is not one it
 * takes.
 */
#include "platform/netfilter/kernel/FlowTuple.h"

#include <arpa/inet.h>

namespace halvern::netfilter::kernel {

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, bytes.data(), buffer, sizeof buffer) == nullptr) {
        return {};
    }
    return buffer;
}

} // namespace halvern::netfilter::kernel
