#pragma once

#include "platform/netfilter/FilterHost.h"
#include "platform/netfilter/kernel/ConntrackTable.h"
#include "platform/netfilter/kernel/DnsAnswerLog.h"
#include "platform/netfilter/kernel/DnsNameCache.h"
#include "platform/netfilter/kernel/FlowTuple.h"
#include "platform/netfilter/kernel/KernelRules.h"
#include "platform/netfilter/kernel/PacketQueue.h"
#include "platform/netfilter/kernel/ProcessIndex.h"
#include "platform/netfilter/kernel/SocketCreators.h"
#include "platform/netfilter/kernel/SocketDiagnostics.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

namespace halvern::netfilter::kernel {

// The filter host's driver for the machine's own traffic. It installs the kernel rules, reads the first
// packet of every new flow from the flow queue, finds the process that owns the flow's socket, hands the
// flow to the filter host and carries out its verdict on the packet: allow accepts it, drop refuses it,
// pause keeps it waiting until the provider resumes the flow (the filter host drops a flow paused longer
// than 10 s). A later drop of an open flow destroys its socket and marks its connection so that the rules
// drop what is left of it either way. The bytes of open flows come from connection tracking, as statistics
// and, once the connection has ended, one flow-closed report.
//
// Everything runs on one thread of the host's own; the tables are bounded. While the host's queue has no
// reader (the host stopped or died), the rules let traffic pass.
class KernelHost {
public:
    using Options = KernelRules::Options;

    static constexpr std::size_t flowCapacity = 131'072;
    static constexpr std::size_t refusalCapacity = 16'384;
    static constexpr double refusalMemory = 5.0;   // seconds a refused flow's retransmissions are refused
    static constexpr double sweepInterval = 0.25;  // seconds between two passes over connection tracking
    static constexpr double unseenLimit = 10.0;    // an allowed flow that never shows in conntrack has ended
    // Up to this many open flows, a pass asks for each flow's connection instead of reading the whole table,
    // which a busy machine fills with closed connections.
    static constexpr std::size_t lookupLimit = 256;

    // Binds the flow queue and the DNS log, installs the rules (removing any an earlier run left) and starts
    // the thread. Nothing, with the reason, when one of them fails; the rules are then not left behind.
    static std::unique_ptr<KernelHost> start(std::shared_ptr<FilterHost> host, const Options& options,
                                             std::string& error);
    // Lets the waiting packets pass, unbinds the queue and removes the rules.
    ~KernelHost();
    KernelHost(const KernelHost&) = delete;
    KernelHost& operator=(const KernelHost&) = delete;

private:
    struct TrackedFlow {
        std::shared_ptr<const SocketFlow> flow;
        std::uint64_t cookie = 0;     // of the socket that opened it
        bool paused = false;
        std::uint32_t heldPacket = 0; // while paused
        double since = 0;             // uptime of the first packet
        bool seen = false;            // its connection has shown in conntrack
        std::uint64_t pass = 0;       // the last conntrack pass that saw it
        std::int64_t bytesIn = 0;
        std::int64_t bytesOut = 0;
        std::int64_t reportedIn = 0;  // the counts of the last statistics report
        std::int64_t reportedOut = 0;
        bool ended = false;
    };
    using Flows = std::unordered_map<FlowKey, TrackedFlow, FlowKeyHash>;

    KernelHost(std::shared_ptr<FilterHost> host, std::unique_ptr<PacketQueue> queue);

    void run();
    void receivePacket(const QueuedPacket& packet);
    std::shared_ptr<SocketFlow> describe(const QueuedPacket& packet, std::uint64_t& cookie);
    void applyVerdictChanges();
    void sweep();
    void endFlow(Flows::iterator it);
    void closeFlow(Flows::iterator it);
    void forget(Flows::iterator it);
    void rememberRefusal(const FlowKey& key, double now);
    void releaseHeldPackets();

    const std::shared_ptr<FilterHost> host;
    const int wakeFd;
    const int timerFd;
    std::atomic<bool> stopping{false};

    // The host thread's.
    std::unique_ptr<PacketQueue> queue;
    std::unique_ptr<DnsAnswerLog> dnsLog;
    DnsNameCache names;
    SocketDiagnostics diagnostics;
    std::unique_ptr<SocketCreators> creators; // when the kernel takes the BPF program
    ProcessIndex processes;                   // for sockets the program did not see made
    ConntrackTable conntrack;
    Flows flows;
    std::unordered_map<Uuid, FlowKey> keysByFlow;
    std::unordered_map<FlowKey, double, FlowKeyHash> refusals; // key → uptime it is forgotten
    std::uint64_t passes = 0;
    std::uint64_t overflowed = 0;
    // Where a new flow's time goes, in seconds, for the log line at stop.
    struct Costs {
        std::uint64_t flows = 0;
        std::uint64_t byCreator = 0;
        double socket = 0;
        double owner = 0;
        double tokens = 0;
        double verdict = 0;
        double sweeps = 0;
    } costs;

    std::thread thread;
};

} // namespace halvern::netfilter::kernel
