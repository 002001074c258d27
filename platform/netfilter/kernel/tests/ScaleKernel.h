#pragma once

// A kernel for the flow judge at scale, played by the test: every lookup costs the same however many flows there
// are, so that what a test or a benchmark sees growing is the judge's own work. Sockets are found by their local
// port; every process is allowed; a process's token is its pid in its first four bytes.
#include "platform/netfilter/FilterDataProvider.h"
#include "platform/netfilter/FilterHost.h"
#include "platform/netfilter/kernel/FlowJudge.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvern::netfilter::kernel::scale {

// Counts the verdicts.
class CountingQueue : public PacketVerdicts {
public:
    bool accept(std::uint32_t id) override { return note(id, accepted); }
    bool drop(std::uint32_t id) override { return note(id, dropped); }
    bool refuse(std::uint32_t id, std::uint32_t) override { return note(id, refused); }
    std::unordered_set<std::uint32_t> accepted;
    std::unordered_set<std::uint32_t> dropped;
    std::unordered_set<std::uint32_t> refused;

private:
    static bool note(std::uint32_t id, std::unordered_set<std::uint32_t>& verdicts) {
        verdicts.insert(id);
        return true;
    }
};

class Sockets : public SocketLookup {
public:
    std::optional<SocketFacts> find(const FlowTuple& tuple, std::uint32_t) override {
        const auto found = open.find(tuple.localPort);
        return found == open.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<SocketFacts> soleListener(const FlowTuple&) override { return std::nullopt; }
    std::optional<SocketFacts> solePortSocket(const FlowTuple&) override { return std::nullopt; }
    bool destroy(const FlowTuple& tuple, std::uint64_t cookie) override {
        destroyed.insert(cookie);
        open.erase(tuple.localPort);
        return true;
    }
    std::unordered_map<std::uint16_t, SocketFacts> open; // by local port
    std::unordered_set<std::uint64_t> destroyed;
};

class Senders : public SenderRecords {
public:
    std::optional<SocketSenders> sendersOf(std::uint64_t cookie) override {
        const auto found = sockets.find(cookie);
        return found == sockets.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::uint64_t> pingSocket(const socket_port&) override { return std::nullopt; }
    std::optional<ReleasedSocket> released(const socket_port&) override { return std::nullopt; }
    void awaitSend(std::uint64_t cookie) override { awaited.insert(cookie); }
    void stopAwaiting(std::uint64_t cookie) override { awaited.erase(cookie); }
    // Bindings are kept as the kernel keys them (bindingKeyOf), each flow's entry its own.
    bool bindFlow(const FlowTuple& flow, std::uint64_t cookie) override {
        bound[keyOf(flow)] = cookie;
        return true;
    }
    void sealFlow(const FlowTuple& flow) override {
        if (const auto found = bound.find(keyOf(flow)); found != bound.end()) {
            found->second = 0;
        }
    }
    void releaseFlow(const FlowTuple& flow) override { bound.erase(keyOf(flow)); }
    bool decide(const SenderProcess& process, bool allow, std::span<const std::uint8_t>) override {
        decisions[process.pid] = allow;
        return true;
    }
    bool forgetDecisions() override {
        decisions.clear();
        ++forgotten;
        return true;
    }
    // No flow's sends are recorded: each sender is found through its socket.
    std::optional<FlowSend> takeSend(const FlowTuple&) override { return std::nullopt; }
    bool removeStaleSends(std::size_t) override { return true; }
    std::unordered_map<std::uint64_t, SocketSenders> sockets; // by cookie
    std::unordered_set<std::uint64_t> awaited;
    std::unordered_map<FlowKey, std::uint64_t, FlowKeyHash> bound; // the flows' sockets; 0: sealed
    std::unordered_map<pid_t, bool> decisions;
    int forgotten = 0;

private:
    // The flow the kernel's key names, so that the table hashes as the judge's own do.
    static FlowKey keyOf(const FlowTuple& flow) { return FlowKey{flowOf(bindingKeyOf(flow)), false}; }
};

// No program is on any socket's record.
class NoHolders : public SocketHolders {
public:
    std::optional<pid_t> ownerOf(std::uint64_t) override { return std::nullopt; }
    std::optional<HolderRecord> recordOf(const SocketFacts&) override { return HolderRecord{}; }
};

class Tokens : public ProcessTokens {
public:
    SourceTokens tokensOf(const SenderProcess& sender) override { return tokensOf(sender.pid); }
    SourceTokens tokensOf(pid_t pid, const std::optional<files::FileIdentity>& = std::nullopt) override {
        std::vector<std::uint8_t> token(32, 0);
        std::memcpy(token.data(), &pid, sizeof pid);
        return {token, token, std::nullopt};
    }
};

// Connection tracking's entries by their original tuple; it counts the lookups.
class Connections : public ConnectionTable {
public:
    bool find(const FlowTuple& original, const Visitor& visitor) override {
        ++lookups;
        if (const auto found = entries.find(FlowKey{original, false}); found != entries.end()) {
            visitor(found->second);
        }
        return true;
    }
    bool markEnded(const FlowTuple&) override { return true; }
    bool markReceiverJudged(const FlowTuple&) override { return true; }
    bool forget(const FlowTuple& original) override {
        entries.erase(FlowKey{original, false});
        return true;
    }
    std::unordered_map<FlowKey, ConntrackEntry, FlowKeyHash> entries;
    std::size_t lookups = 0;
};

// Lets every flow go, with a rule in force; counts the flows closed.
class AllowingProvider : public FilterDataProvider {
public:
    void startFilter(ErrorCompletion completion) override {
        FilterSettings settings;
        settings.defaultAction = FilterAction::filterData;
        applySettings(settings, std::move(completion));
    }
    void stopFilter(StopReason, std::function<void()> completion) override { completion(); }
    NewFlowVerdict handleNewFlow(const FlowRef&) override {
        NewFlowVerdict verdict = NewFlowVerdict::allowVerdict();
        verdict.setShouldReport(true);
        return verdict;
    }
    void handleReport(const Report& report) override {
        if (report.event == ReportEvent::flowClosed) {
            ++closed;
        }
    }
    std::atomic<std::size_t> closed{0};
};

inline IpAddress ipv4(std::uint32_t address) {
    IpAddress result;
    result.family = AF_INET;
    const std::uint32_t network = htonl(address);
    std::memcpy(result.bytes.data(), &network, sizeof network);
    return result;
}

// The judge, the kernel it is given and a filter host that lets everything go.
struct World {
    explicit World(FlowJudge::Limits limits = {}) {
        host->startFilter();
        judge = std::make_unique<FlowJudge>(
            host, FlowJudge::Kernel{sockets, &senders, holders, tokens, connections, names}, limits);
    }

    // A datagram socket of the user's process, sending from `localPort`.
    void openSocket(std::uint64_t cookie, std::uint16_t localPort, pid_t pid, std::uint32_t uid) {
        SocketFacts facts;
        facts.cookie = cookie;
        facts.uid = uid;
        sockets.open[localPort] = facts;
        SocketSenders recorded;
        recorded.sender.pid = recorded.sender.tid = pid;
        recorded.sender.uid = uid;
        recorded.sender.startTime = 1;
        recorded.sender.exeDevice = 2049;
        recorded.sender.exeInode = static_cast<std::uint64_t>(pid);
        recorded.hooked = true;
        recorded.sends = 1;
        senders.sockets[cookie] = recorded;
    }

    // The flow from `localPort` to the `index`th destination (of 65,536 ports on each of many addresses).
    static FlowTuple tuple(std::uint16_t localPort, std::uint32_t index) {
        FlowTuple flow;
        flow.protocol = IPPROTO_UDP;
        flow.local = ipv4(0x0a000001);
        flow.remote = ipv4(0x5db8d800 + (index >> 16));
        flow.localPort = localPort;
        flow.remotePort = static_cast<std::uint16_t>(index & 0xffff);
        return flow;
    }

    // The first datagram of that flow, whose connection tracking then holds; its packet's id.
    std::uint32_t send(std::uint16_t localPort, std::uint32_t index, std::uint32_t uid) {
        QueuedPacket packet;
        packet.id = ++nextPacket;
        packet.key.tuple = tuple(localPort, index);
        packet.uid = uid;
        ConntrackEntry entry;
        entry.original = packet.key.tuple;
        entry.originalBytes = 29;
        connections.entries[FlowKey{entry.original, false}] = entry;
        judge->receive(queue, packet, now);
        return packet.id;
    }

    CountingQueue queue;
    Sockets sockets;
    Senders senders;
    NoHolders holders;
    Tokens tokens;
    Connections connections;
    DnsNameCache names;
    std::shared_ptr<AllowingProvider> provider = std::make_shared<AllowingProvider>();
    std::shared_ptr<FilterHost> host = FilterHost::create([p = provider] { return p; });
    std::unique_ptr<FlowJudge> judge;
    std::uint32_t nextPacket = 0;
    double now = 100;
};

} // namespace halvern::netfilter::kernel::scale
