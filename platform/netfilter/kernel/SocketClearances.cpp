#include "platform/netfilter/kernel/SocketClearances.h"

namespace halvern::netfilter::kernel {

bool SocketClearances::clear(std::uint64_t cookie, std::uint64_t version) {
    if (gate == nullptr || cookie == 0) {
        return true;
    }
    // A judgement of an older version than one made already (its record was read before the other's) would
    // hold back what the later one lets through: the latest stands for every flow of the socket.
    Cleared& cleared = sockets[cookie];
    if (cleared.flows > 0 && version < cleared.version) {
        ++cleared.flows;
        return true;
    }
    if (!gate->clear(cookie, version)) {
        if (cleared.flows == 0) {
            sockets.erase(cookie);
        }
        return false;
    }
    cleared.version = version;
    ++cleared.flows;
    return true;
}

void SocketClearances::release(std::uint64_t cookie) {
    const auto found = sockets.find(cookie);
    if (found == sockets.end()) {
        return;
    }
    if (--found->second.flows == 0) {
        sockets.erase(found);
        gate->forget(cookie);
    }
}

} // namespace halvern::netfilter::kernel
