#include "platform/netfilter/kernel/FlowBindings.h"

namespace halvern::netfilter::kernel {

bool FlowBindings::bind(const FlowKey& key, std::uint64_t cookie) {
    if (!kernel->bindFlow(key.tuple, cookie)) {
        return false;
    }
    // The flow ends when its socket closes: another socket may take the port at once.
    bySocket.add(cookie, key);
    awaited.await(cookie);
    return true;
}

void FlowBindings::unbind(const FlowKey& key, std::uint64_t cookie, std::optional<std::uint64_t> twin) {
    // Nothing of its connection leaves now; what is still on its way has gone by the time it is released. The
    // kernel's entry is the flow's own, unless a flow of the other direction on the same addresses and ports (its
    // connection expired, and the other end opened it again) is bound too: the entry is that one's.
    if (twin) {
        kernel->bindFlow(key.tuple, *twin);
    } else {
        kernel->sealFlow(key.tuple);
        sealed.emplace_back(passes, key.tuple);
    }
    bySocket.remove(cookie, key);
    awaited.stop(cookie);
}

void FlowBindings::socketClosed(std::uint64_t cookie) {
    // Its flows stay bound (and its port's other sockets stopped on them) until they are ended.
    for (const FlowKey& key : bySocket.flowsOf(cookie)) {
        closing.emplace_back(cookie, key);
    }
}

std::optional<std::pair<std::uint64_t, FlowKey>> FlowBindings::nextClosing() {
    if (closing.empty()) {
        return std::nullopt;
    }
    const auto next = closing.back();
    closing.pop_back();
    return next;
}

FlowTuple FlowBindings::takeDue() {
    const FlowTuple tuple = sealed.front().second;
    sealed.pop_front();
    return tuple;
}

void FlowBindings::clear() {
    bySocket.clear();
    closing.clear();
}

} // namespace halvern::netfilter::kernel
