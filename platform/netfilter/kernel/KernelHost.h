#pragma once

#include "platform/netfilter/FilterHost.h"
#include "platform/netfilter/kernel/ConntrackTable.h"
#include "platform/netfilter/kernel/DnsAnswerLog.h"
#include "platform/netfilter/kernel/DnsNameCache.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/FlowTuple.h"
#include "platform/netfilter/kernel/KernelRules.h"
#include "platform/netfilter/kernel/PacketLog.h"
#include "platform/netfilter/kernel/PacketQueue.h"
#include "platform/netfilter/kernel/ProcessIndex.h"
#include "platform/netfilter/kernel/SocketDiagnostics.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace halvern::netfilter::kernel {

// The filter host's driver for the machine's own traffic. It installs the kernel rules and the flow-sender
// programs, reads the first packet of every new flow from the flow queues, finds the process that sent it
// (outbound: the one the kernel recorded connecting or sending; inbound: the one holding the socket), hands
// the flow to the filter host and carries out its verdict on the packet: allow accepts it, drop refuses it,
// pause keeps it waiting until the provider resumes the flow (the filter host drops a flow paused longer
// than 10 s). A first packet whose sender the kernel has not recorded yet is held until it has, up to
// `identificationLimit`; after that the flow goes to the filter without a source, as unidentified. A later
// drop of an open flow destroys its socket and marks its connection so that the rules drop what is left of
// it either way. The bytes of open flows come from connection tracking, as statistics and, once the
// connection has ended, one flow-closed report.
//
// Processes already judged are decided in the kernel: their connects and sends are refused there or, for
// TCP, let through without waiting, the host learning of the connection afterwards from a log copy of its
// first packet. Each user may have at most `userShare` first packets waiting on the host at once.
//
// Everything runs on one thread of the host's own, except the guard that keeps the rules' jumps first; the
// tables are bounded. While the host's queues have no reader (the host stopped or died), the rules let
// traffic pass.
class KernelHost {
public:
    using Options = KernelRules::Options;

    static constexpr std::size_t flowCapacity = 131'072;
    static constexpr std::size_t refusalCapacity = 16'384;
    static constexpr std::size_t userShare = 512;        // first packets one user may have waiting at once
    static constexpr double refusalMemory = 5.0;         // seconds a refused flow's retransmissions are refused
    static constexpr double sweepInterval = 0.25;        // seconds between two passes over connection tracking
    static constexpr double unseenLimit = 10.0;          // an allowed flow that never shows in conntrack has ended
    static constexpr double identificationLimit = 0.5;   // seconds a first packet waits for its sender's record
    static constexpr double identificationRetry = 0.002; // seconds between two looks for it
    static constexpr double guardInterval = 1.0;         // seconds between two checks of the rules' jumps
    // Up to this many open flows, a pass asks for each flow's connection instead of reading the whole table,
    // which a busy machine fills with closed connections.
    static constexpr std::size_t lookupLimit = 256;

    // Binds the flow queues and the logs, installs the rules (removing any an earlier run left) and the
    // flow-sender programs, and starts the thread. Nothing, with the reason, when one of them fails; the
    // rules are then not left behind.
    static std::unique_ptr<KernelHost> start(std::shared_ptr<FilterHost> host, const Options& options,
                                             std::string& error);
    // Lets the waiting packets pass, unbinds the queues and removes the rules.
    ~KernelHost();
    KernelHost(const KernelHost&) = delete;
    KernelHost& operator=(const KernelHost&) = delete;

private:
    struct TrackedFlow {
        std::shared_ptr<const SocketFlow> flow;
        std::uint64_t cookie = 0;          // of the socket that opened it
        std::optional<SenderProcess> sender; // the process judged, when the kernel named it alone
        std::optional<std::uint32_t> uid;  // the user whose share a held packet counts against
        bool paused = false;
        PacketQueue* queue = nullptr;      // of the held packet
        std::uint32_t heldPacket = 0;      // while paused
        std::uint32_t mark = 0;            // of the held packet
        std::uint64_t generation = 0;      // of the rules when the flow was judged
        double since = 0;                  // uptime of the first packet
        bool seen = false;                 // its connection has shown in conntrack
        std::uint64_t pass = 0;            // the last conntrack pass that saw it
        std::int64_t bytesIn = 0;
        std::int64_t bytesOut = 0;
        std::int64_t reportedIn = 0;       // the counts of the last statistics report
        std::int64_t reportedOut = 0;
        bool ended = false;
    };
    using Flows = std::unordered_map<FlowKey, TrackedFlow, FlowKeyHash>;

    // A first packet waiting for the kernel's record of its sender.
    struct WaitingPacket {
        QueuedPacket packet;
        PacketQueue* queue = nullptr;
        double since = 0;
    };

    // Who sent a flow's first packet, as far as can be told now.
    struct Source {
        bool pending = false;                // the kernel has not recorded the sender yet
        std::uint64_t cookie = 0;
        std::optional<SenderProcess> sender; // the one process the kernel saw send
        std::optional<pid_t> holder;         // else a process holding the socket
    };

    KernelHost(std::shared_ptr<FilterHost> host, std::vector<std::unique_ptr<PacketQueue>> queues);

    void run();
    void receivePacket(PacketQueue& queue, const QueuedPacket& packet, double now);
    void judge(PacketQueue* queue, const QueuedPacket& packet, const Source& source, double now);
    void receiveDecided(std::span<const std::uint8_t> packet);
    Source sourceOf(const FlowKey& key);
    std::shared_ptr<SocketFlow> describe(const FlowKey& key, const Source& source);
    void retryWaiting(double now);
    bool overShare(const std::optional<std::uint32_t>& uid) const;
    void decideInKernel(const TrackedFlow& tracked, bool allow);
    void applyVerdictChanges();
    void keepSweeping();
    void sweep();
    void endFlow(Flows::iterator it);
    void closeFlow(Flows::iterator it);
    void forget(Flows::iterator it);
    void refuse(PacketQueue& queue, std::uint32_t id, std::uint32_t mark, const FlowKey& key, double now);
    void rememberRefusal(const FlowKey& key, double now);
    void noteHeld(const std::optional<std::uint32_t>& uid, int change);
    void releaseHeldPackets();
    void guardRules();

    const std::shared_ptr<FilterHost> host;
    const int wakeFd;
    const int timerFd;
    const int retryFd;
    std::atomic<bool> stopping{false};

    // The host thread's.
    std::vector<std::unique_ptr<PacketQueue>> queues;
    std::unique_ptr<DnsAnswerLog> dnsLog;
    std::unique_ptr<PacketLog> decidedLog;
    DnsNameCache names;
    SocketDiagnostics diagnostics;
    std::unique_ptr<FlowSenders> senders; // when the kernel takes the BPF programs
    ProcessIndex processes;               // holders of inbound flows' sockets, and every owner without BPF
    ConntrackTable conntrack;
    Flows flows;
    std::unordered_map<Uuid, FlowKey> keysByFlow;
    std::unordered_map<FlowKey, double, FlowKeyHash> refusals; // key → uptime it is forgotten
    std::vector<WaitingPacket> waiting;
    std::unordered_map<std::uint32_t, std::size_t> heldByUser; // waiting and paused first packets per uid
    std::uint64_t rulesGeneration = 0;
    std::uint64_t passes = 0;
    bool sweeping = false; // the sweep timer is armed
    std::uint64_t overflowed = 0;
    // Where a new flow's time goes, in seconds, and what became of the flows, for the log line at stop.
    struct Costs {
        std::uint64_t flows = 0;
        std::uint64_t decided = 0;      // learned of from the decided log
        std::uint64_t closedUnseen = 0; // in the decided log, but their sockets were gone when it was read
        std::uint64_t identified = 0;   // by the kernel's record
        std::uint64_t unidentified = 0; // judged without a source
        std::uint64_t waited = 0;       // held for the kernel's record
        std::uint64_t overShare = 0;    // refused: their user had too many waiting
        double socket = 0;
        double owner = 0;
        double tokens = 0;
        double verdict = 0;
        double sweeps = 0;
    } costs;

    std::thread thread;

    // The rules' guard: a thread of its own, since the rule tools take milliseconds.
    std::mutex guardMutex;
    std::condition_variable guardWake;
    bool guardStopping = false; // behind guardMutex
    std::thread guard;
};

} // namespace halvern::netfilter::kernel
