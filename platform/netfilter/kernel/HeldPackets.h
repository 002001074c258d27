#pragma once

#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/PacketQueue.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace halvern::netfilter::kernel {

// A packet held in its queue, with the socket and process that sent it where the kernel recorded them.
struct HeldPacket {
    PacketVerdicts* queue = nullptr;
    std::uint32_t id = 0;
    std::uint32_t mark = 0;
    std::uint64_t cookie = 0;
    std::optional<SenderProcess> sender;
};

// The packets the judge holds (of flows that wait for their senders' records or for their verdicts), each counted
// against a share: a user's (all inbound packets one share of their own), so that one user's flood holds no room
// of another's. A flow's packets are held, and let go, through here only: a share's count is the number of its
// packets held. Used by one thread.
class HeldPackets {
public:
    // `perShare`: packets one share may have held at once; `perFlow`: packets one flow may have held.
    HeldPackets(std::size_t perShare, std::size_t perFlow) : perShare(perShare), perFlow(perFlow) {}

    // Holds a packet with its flow's (`flow`); false when the flow or the share has no room for it.
    bool hold(std::vector<HeldPacket>& flow, const HeldPacket& packet, std::uint32_t share);
    // Holds a flow's packets as they are (its first, which had room), with those it holds already.
    void keep(std::vector<HeldPacket>& flow, std::vector<HeldPacket> packets, std::uint32_t share);
    // Lets a flow's packets go: they are the caller's to give their verdicts.
    std::vector<HeldPacket> release(std::vector<HeldPacket>& flow, std::uint32_t share);
    // Whether the share has no room left.
    bool full(std::uint32_t share) const { return heldBy(share) >= perShare; }
    std::size_t heldBy(std::uint32_t share) const;
    // Packets held, of every share.
    std::size_t held() const;
    // Every packet has been let go at once.
    void clear() { shares.clear(); }

private:
    void count(std::uint32_t share, std::size_t added, std::size_t removed);

    const std::size_t perShare;
    const std::size_t perFlow;
    std::unordered_map<std::uint32_t, std::size_t> shares; // packets held, by share; none: no entry
};

} // namespace halvern::netfilter::kernel
