/*
 * Keeps a count of held packets for each share beside the callers' own per-flow vectors: hold,
 * keep and release change a flow's vector and its share's count together, so each count stays the
 * number of that share's packets held.
 */
#include "platform/netfilter/kernel/HeldPackets.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace halvern::netfilter::kernel {

bool HeldPackets::hold(std::vector<HeldPacket>& flow, const HeldPacket& packet, std::uint32_t share) {
    if (flow.size() >= perFlow || full(share)) {
        return false;
    }
    flow.push_back(packet);
    count(share, 1, 0);
    return true;
}

// Unlike hold, this counts the packets without checking any room; an empty flow takes the vector
// whole.
void HeldPackets::keep(std::vector<HeldPacket>& flow, std::vector<HeldPacket> packets, std::uint32_t share) {
    count(share, packets.size(), 0);
    if (flow.empty()) {
        flow = std::move(packets);
    } else {
        flow.insert(flow.end(), std::make_move_iterator(packets.begin()), std::make_move_iterator(packets.end()));
    }
}

std::vector<HeldPacket> HeldPackets::release(std::vector<HeldPacket>& flow, std::uint32_t share) {
    count(share, 0, flow.size());
    return std::exchange(flow, {});
}

std::size_t HeldPackets::heldBy(std::uint32_t share) const {
    const auto found = shares.find(share);
    return found == shares.end() ? 0 : found->second;
}

std::size_t HeldPackets::held() const {
    std::size_t all = 0;
    for (const auto& [share, count] : shares) {
        all += count;
    }
    return all;
}

// The count never goes below zero: held 2, added 0, removed 5 gives 0; a share that reaches zero
// loses its entry, so held() sums only live shares.
void HeldPackets::count(std::uint32_t share, std::size_t added, std::size_t removed) {
    std::size_t& held = shares[share];
    held = held + added - std::min(held + added, removed);
    if (held == 0) {
        shares.erase(share);
    }
}

} // namespace halvern::netfilter::kernel
