#pragma once

#include "foundation/Uuid.h"
#include "platform/netfilter/Flow.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/FlowTuple.h"
#include "platform/netfilter/kernel/HeldPackets.h"
#include "platform/netfilter/kernel/JudgedHolders.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace halvern::netfilter::kernel {

// A flow judged, open until its connection ends or a verdict ends it.
struct TrackedFlow {
    std::shared_ptr<const SocketFlow> flow;
    std::uint64_t cookie = 0;            // of the socket that opened it
    std::uint32_t interface = 0;         // its first packet's (a socket bound to one owns it there alone)
    std::optional<SenderProcess> sender; // the process judged, when the kernel named it alone
    std::uint32_t share = 0;             // whose share its held packets (and, outbound, its place) count against
    bool paused = false;
    bool bound = false;                  // its packets leave from its socket only
    std::vector<HeldPacket> held;        // while paused
    std::uint64_t generation = 0;        // of the rules when the flow was judged
    double since = 0;                    // uptime of the first packet
    bool seen = false;                   // its connection has shown in conntrack
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t reportedIn = 0; // the counts of the last statistics report
    std::int64_t reportedOut = 0;
    bool ended = false;
    // Inbound, and a datagram flow's: the programs on its socket's record judged with it; while paused, the flows
    // whose verdicts are still to come (none when it waits for its own alone).
    JudgedHolders holders;
    bool cleared = false; // its socket is cleared for delivery while it is open
    // A TCP connection's own socket (an inbound one's: accepted from the listener the flow was judged for), cleared
    // once a program came to its record after the flow's judgement and was judged too.
    std::uint64_t connection = 0;
};

// The open flows, by their keys and by the identifiers of the flows the filter knows them by: each flow's own, and
// those of the other programs on its socket's record judged with it. An identifier names a flow exactly while that
// flow is open. Used by one thread.
class TrackedFlows {
    using Table = std::unordered_map<FlowKey, TrackedFlow, FlowKeyHash>;

public:
    using iterator = Table::iterator;
    using const_iterator = Table::const_iterator;

    // Files an open flow under its key and identifiers; end() when a flow of its key is open already.
    iterator add(const FlowKey& key, TrackedFlow tracked);
    // Files the identifiers of the flows the other programs on an open flow's record were judged by since.
    void fileHolders(iterator it);
    // The flow ends: none of its identifiers names it any longer.
    void erase(iterator it);
    // The open flow an identifier names; end() when none does.
    iterator named(const Uuid& identifier);
    void clear();

    iterator find(const FlowKey& key) { return flows.find(key); }
    iterator begin() { return flows.begin(); }
    iterator end() { return flows.end(); }
    const_iterator begin() const { return flows.begin(); }
    const_iterator end() const { return flows.end(); }
    std::size_t size() const { return flows.size(); }
    bool empty() const { return flows.empty(); }

private:
    Table flows;
    std::unordered_map<Uuid, FlowKey> keysByFlow;
};

} // namespace halvern::netfilter::kernel
