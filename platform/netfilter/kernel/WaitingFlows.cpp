/*
 * Keeps the flows whose packets are held while each waits for its sender's record, in a map by
 * flow key, plus two indexes: one by socket cookie and one by protocol and echo identifier. `add`
 * stores a flow, hands its packets to the shared `HeldPackets` against the flow's share, and files
 * it. `take` unfiles it, erases it and gets its packets back from `held` for the caller.
 * `awaitOther` moves a flow from one filing to another. `file` and `unfile` keep both indexes and
 * `AwaitedSockets` in step with a flow's cookie, so a cookie changes only through them.
 */
#include "platform/netfilter/kernel/WaitingFlows.h"

#include <algorithm>
#include <netinet/in.h>
#include <utility>

namespace halvern::netfilter::kernel {
namespace {

std::uint32_t pingNumber(std::uint32_t protocol, std::uint32_t identifier) {
    // Protocol goes in the high 16 bits and the identifier in the low: ICMP (1) with identifier 7
    // gives 0x00010007, so the same identifier under ICMPv6 files apart.
    return protocol << 16 | identifier;
}

bool isEcho(std::uint8_t protocol) {
    return protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6;
}

} // namespace

void WaitingFlows::add(const FlowKey& key, WaitingFlow flow) {
    // Creates the entry when absent; for a key already waiting, the stored flow is replaced.
    WaitingFlow& waiting = flows[key];
    // The packets are taken out first, so the stored flow starts with an empty vector that
    // `held.keep` fills against its share.
    std::vector<HeldPacket> packets = std::exchange(flow.packets, {});
    waiting = std::move(flow);
    held.keep(waiting.packets, std::move(packets), waiting.share);
    // Filed from the stored entry, after the move has left `flow` empty.
    file(key, waiting.cookie);
}

const WaitingFlow* WaitingFlows::find(const FlowKey& key) const {
    const auto found = flows.find(key);
    // The pointer stays valid until `take` or `releaseAll` erases the entry.
    return found == flows.end() ? nullptr : &found->second;
}

std::optional<bool> WaitingFlows::hold(const FlowKey& key, const HeldPacket& packet) {
    const auto found = flows.find(key);
    if (found == flows.end()) {
        return std::nullopt;
    }
    return held.hold(found->second.packets, packet, found->second.share);
}

void WaitingFlows::awaitOther(const FlowKey& key, std::uint64_t cookie) {
    const auto found = flows.find(key);
    // A flow already awaiting this cookie keeps its filing, so the socket is not stopped and
    // awaited again.
    if (found == flows.end() || found->second.cookie == cookie) {
        return;
    }
    // Unfiled under the old cookie first, because `unfile` needs it to find the index entry.
    unfile(key, found->second.cookie);
    found->second.cookie = cookie;
    file(key, cookie);
}

WaitingFlow WaitingFlows::take(const FlowKey& key) {
    const auto found = flows.find(key);
    if (found == flows.end()) {
        // An unknown key gives an empty flow: no packets and cookie 0.
        return {};
    }
    // The cookie is read before the move empties the entry.
    unfile(key, found->second.cookie);
    WaitingFlow taken = std::move(found->second);
    flows.erase(found);
    taken.packets = held.release(taken.packets, taken.share);
    return taken;
}

std::vector<FlowKey> WaitingFlows::ofPing(const socket_port& ping) const {
    return byPing.flowsOf(pingNumber(ping.protocol, ping.port));
}

std::vector<FlowKey> WaitingFlows::overdue(double now) const {
    std::vector<FlowKey> due;
    for (const auto& [key, flow] : flows) {
        if (overdue(flow, now)) {
            due.push_back(key);
        }
    }
    return due;
}

std::optional<double> WaitingFlows::nextDeadline() const {
    std::optional<double> next;
    for (const auto& [key, flow] : flows) {
        // With flows since 3 and 7 and a limit of 5, the result is 8; an empty map gives nothing.
        const double due = flow.since + limit;
        next = next ? std::min(*next, due) : due;
    }
    return next;
}

void WaitingFlows::file(const FlowKey& key, std::uint64_t cookie) {
    // A non-zero cookie is filed by socket and awaited; a zero cookie files only an echo flow, by
    // identifier.
    if (cookie != 0) {
        bySocket.add(cookie, key);
        awaited.await(cookie);
    } else if (isEcho(key.tuple.protocol)) {
        byPing.add(pingNumber(key.tuple.protocol, key.tuple.localPort), key);
    }
}

void WaitingFlows::unfile(const FlowKey& key, std::uint64_t cookie) {
    if (cookie == 0) {
        // Mirrors `file`'s zero-cookie branch.
        byPing.remove(pingNumber(key.tuple.protocol, key.tuple.localPort), key);
        return;
    }
    bySocket.remove(cookie, key);
    // Pairs with the `await` in `file`.
    awaited.stop(cookie);
}

} // namespace halvern::netfilter::kernel
