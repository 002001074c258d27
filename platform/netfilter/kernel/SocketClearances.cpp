#include "platform/netfilter/kernel/SocketClearances.h"

namespace halvern::netfilter::kernel {

bool SocketClearances::clear(std::uint64_t cookie, std::uint64_t epoch,
                             std::span<const files::FileIdentity> programs) {
    if (gate == nullptr || cookie == 0) {
        return true;
    }
    // The latest judgement's holders stand for the socket's other flows too: each was judged by a census at
    // least as old.
    if (!gate->clear(cookie, epoch, programs)) {
        return false;
    }
    ++flows[cookie];
    return true;
}

void SocketClearances::release(std::uint64_t cookie) {
    const auto found = flows.find(cookie);
    if (found == flows.end()) {
        return;
    }
    if (--found->second == 0) {
        flows.erase(found);
        gate->forget(cookie);
    }
}

} // namespace halvern::netfilter::kernel
