#include "platform/netfilter/kernel/FlowPass.h"

#include <utility>

namespace halvern::netfilter::kernel {

std::optional<FlowKey> FlowPass::next() {
    if (queue.empty()) {
        return std::nullopt;
    }
    const FlowKey key = queue.back();
    queue.pop_back();
    return key;
}

FlowPass::Figures FlowPass::finish() {
    isUnderway = false;
    queue = {}; // a flood's worth of room is not kept
    return std::exchange(figures, Figures{});
}

void FlowPass::abandon() {
    isUnderway = false;
    queue = {};
}

} // namespace halvern::netfilter::kernel
