#pragma once

// The kernel's sender records as the judge's owners of bindings and awaited sockets see them: what they ask of
// it, recorded; nothing is ever found.
#include "platform/netfilter/kernel/FlowSenders.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace halvern::netfilter::kernel {

class RecordingSenders : public SenderRecords {
public:
    std::optional<SocketSenders> sendersOf(std::uint64_t) override { return std::nullopt; }
    std::optional<std::uint64_t> pingSocket(const socket_port&) override { return std::nullopt; }
    std::optional<ReleasedSocket> released(const socket_port&) override { return std::nullopt; }
    void awaitSend(std::uint64_t cookie) override { ++asked[cookie]; }
    void stopAwaiting(std::uint64_t cookie) override { ++stopped[cookie]; }
    bool bindFlow(const FlowTuple& flow, std::uint64_t cookie) override {
        if (refusesBinding) {
            return false;
        }
        entries[FlowKey{flow, false}] = "bound to " + std::to_string(cookie);
        return true;
    }
    void sealFlow(const FlowTuple& flow) override { entries[FlowKey{flow, false}] = "sealed"; }
    void releaseFlow(const FlowTuple& flow) override { entries.erase(FlowKey{flow, false}); }
    bool decide(const SenderProcess&, bool, std::span<const std::uint8_t>) override { return true; }
    bool forgetDecisions() override { return true; }
    std::optional<FlowSend> takeSend(const FlowTuple&) override { return std::nullopt; }
    bool removeStaleSends(std::size_t) override { return true; }

    // Whether the kernel is asked to tell of the socket now.
    bool awaited(std::uint64_t cookie) const { return count(asked, cookie) > count(stopped, cookie); }
    // The kernel's entry for a flow's addresses and ports: "bound to <cookie>", "sealed", or "" (none).
    std::string entryOf(const FlowTuple& flow) const {
        const auto found = entries.find(FlowKey{flow, false});
        return found == entries.end() ? "" : found->second;
    }

    std::map<std::uint64_t, int> asked;
    std::map<std::uint64_t, int> stopped;
    bool refusesBinding = false;

private:
    static int count(const std::map<std::uint64_t, int>& counts, std::uint64_t cookie) {
        const auto found = counts.find(cookie);
        return found == counts.end() ? 0 : found->second;
    }
    std::unordered_map<FlowKey, std::string, FlowKeyHash> entries;
};

} // namespace halvern::netfilter::kernel
