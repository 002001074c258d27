#pragma once

#include "platform/netfilter/kernel/AwaitedSockets.h"
#include "platform/netfilter/kernel/FlowIndex.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/FlowTuple.h"
#include "platform/netfilter/kernel/HeldPackets.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace halvern::netfilter::kernel {

// The packets of a flow whose sender's record is still to come (none yet for a socket the kernel stopped).
struct WaitingFlow {
    std::vector<HeldPacket> packets;
    std::uint32_t share = 0;
    std::optional<std::uint32_t> user; // the first packet's socket's, as the queue named it
    std::uint64_t cookie = 0;          // of the socket awaited, 0 when it is not known yet (a ping socket's)
    std::uint32_t interface = 0;       // its first packet's
    std::optional<FlowSend> sent;      // the kernel's record of its first packet's send
    double since = 0;
};

// The flows waiting for their senders' records, at most `limit` seconds each. A waiting flow's packets are held
// against its share while it waits; it is filed under the socket it awaits (which the kernel is asked to tell of
// meanwhile) or, an echo whose socket is not known yet, under its identifier, so that the kernel's notice finds
// its own flows. Used by one thread.
class WaitingFlows {
public:
    WaitingFlows(HeldPackets& held, AwaitedSockets& awaited, double limit)
        : held(held), awaited(awaited), limit(limit) {}

    // The flow begins to wait, with its packets (held from now on).
    void add(const FlowKey& key, WaitingFlow flow);
    const WaitingFlow* find(const FlowKey& key) const;
    bool contains(const FlowKey& key) const { return flows.contains(key); }
    // Holds a packet with the waiting flow's: nothing when no flow of the key waits, else whether it had room.
    std::optional<bool> hold(const FlowKey& key, const HeldPacket& packet);
    // The flow awaits another socket (0: one not known yet) from now on.
    void awaitOther(const FlowKey& key, std::uint64_t cookie);
    // The flow waits no longer: its packets are let go, for the caller's verdicts.
    WaitingFlow take(const FlowKey& key);

    // The flows that await the socket; those of the echo identifier (a ping socket not known yet).
    std::vector<FlowKey> ofSocket(std::uint64_t cookie) const { return bySocket.flowsOf(cookie); }
    std::vector<FlowKey> ofPing(const socket_port& ping) const;
    // Whether the flow has waited its time.
    bool overdue(const WaitingFlow& flow, double now) const { return now - flow.since >= limit; }
    std::vector<FlowKey> overdue(double now) const;
    // When the next flow's time is up.
    std::optional<double> nextDeadline() const;

    // Every waiting flow's packets go at once, each flow's in order (their verdicts given by `visit`); no socket
    // is awaited from now on, and the kernel is told nothing.
    template <typename Visit> void releaseAll(Visit visit);

private:
    void file(const FlowKey& key, std::uint64_t cookie);
    void unfile(const FlowKey& key, std::uint64_t cookie);

    HeldPackets& held;
    AwaitedSockets& awaited;
    const double limit;
    std::unordered_map<FlowKey, WaitingFlow, FlowKeyHash> flows;
    FlowIndex<std::uint64_t> bySocket;
    FlowIndex<std::uint32_t> byPing; // by protocol and echo identifier
};

template <typename Visit> void WaitingFlows::releaseAll(Visit visit) {
    for (const auto& [key, flow] : flows) {
        visit(flow.packets);
    }
    flows.clear();
    bySocket.clear();
    byPing.clear();
}

} // namespace halvern::netfilter::kernel
