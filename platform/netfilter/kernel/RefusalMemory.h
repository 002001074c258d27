#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace halvern::netfilter::kernel {

// The flows refused lately, so that the retransmissions of a refused flow's socket are refused at once, without
// judging them again. Each refusal stands for a while and for the socket that sent the flow (any socket of the
// flow's addresses and ports, when that socket was not known); one that no longer stands is forgotten as it is
// looked at. Bounded: a full memory takes no new flow until a pass has emptied it of what has expired, so that a
// flood costs no work at every refusal. Used by one thread.
class RefusalMemory {
public:
    // `capacity`: flows remembered at most; `memory`: seconds a refusal stands.
    RefusalMemory(std::size_t capacity, double memory) : capacity(capacity), memory(memory) {}

    // Remembers a refused flow (`cookie`: the socket that sent it, 0 when it is not known), from `now`.
    void remember(const FlowKey& key, std::uint64_t cookie, double now);
    // Whether a packet of the flow is refused at `now`: its refusal stands and names no socket, or the one
    // `socketOf()` names (asked only then; nothing when it cannot be told). A refusal found not to stand is
    // forgotten: another socket that has taken the flow's addresses and ports since is a new flow.
    template <typename SocketOf> bool refuses(const FlowKey& key, double now, SocketOf socketOf);
    // Whether the flow's refusal stands at `now` for the socket `cookie`.
    bool refusesSocket(const FlowKey& key, std::uint64_t cookie, double now) const;
    // Forgets the refusals whose time has come.
    void expire(double now);
    bool empty() const { return refusals.empty(); }
    std::size_t size() const { return refusals.size(); }

private:
    struct Refusal {
        double until = 0;
        std::uint64_t cookie = 0; // of the socket that sent the flow, 0: not known
    };
    const std::size_t capacity;
    const double memory;
    std::unordered_map<FlowKey, Refusal, FlowKeyHash> refusals;
};

template <typename SocketOf> bool RefusalMemory::refuses(const FlowKey& key, double now, SocketOf socketOf) {
    const auto found = refusals.find(key);
    if (found == refusals.end()) {
        return false;
    }
    const std::optional<std::uint64_t> cookie =
        found->second.cookie == 0 ? std::nullopt : std::optional<std::uint64_t>(socketOf());
    if (found->second.until > now && (!cookie || *cookie == found->second.cookie)) {
        return true;
    }
    refusals.erase(found);
    return false;
}

} // namespace halvern::netfilter::kernel
