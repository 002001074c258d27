#pragma once

#include "platform/netfilter/FilterHost.h"
#include "platform/netfilter/kernel/ConntrackTable.h"
#include "platform/netfilter/kernel/DnsAnswerLog.h"
#include "platform/netfilter/kernel/DnsNameCache.h"
#include "platform/netfilter/kernel/ExecPrograms.h"
#include "platform/netfilter/kernel/FlowJudge.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/FlowTuple.h"
#include "platform/netfilter/kernel/KernelRules.h"
#include "platform/netfilter/kernel/PacketQueue.h"
#include "platform/netfilter/kernel/ProcessIndex.h"
#include "platform/netfilter/kernel/ProcessStarts.h"
#include "platform/netfilter/kernel/SocketCensus.h"
#include "platform/netfilter/kernel/SocketDelivery.h"
#include "platform/netfilter/kernel/SocketDiagnostics.h"
#include "platform/netfilter/kernel/SourceTokens.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace halvern::netfilter::kernel {

// The filter host's driver for the machine's own traffic. It installs the kernel rules and the flow-sender
// programs, reads the first packets of new flows from the flow queues and hands them to its flow judge, which
// finds the process that sent each (outbound: the one the kernel recorded connecting or sending; inbound: every
// process holding the socket, found by a census of every process's sockets, which the kernel lists with the BPF
// programs), hands the flow to the filter host and carries out its verdict. It wakes the judge when the kernel
// records a send it waits for, when a waiting packet's time is up, when the provider gives a later verdict, and for
// the passes over connection tracking that count bytes and end flows (and look again, flow by flow, at who holds
// open inbound flows' sockets).
//
// Processes already judged are decided in the kernel: their connects and sends are refused there or, for
// TCP, let through without waiting, the host learning of the connection afterwards from the kernel's record of
// it, read in batches. Flows end as connection tracking announces their connections closing.
//
// A process's tokens are read once per instance, at its first packet, from /proc; a process start costs the host
// nothing. The kernel records every exec (the BPF programs, in any network namespace) without telling the host,
// which reads the record only when a sender has exited before it was looked up: it is then judged by the program
// it exec'd, opened by the path it was exec'd by where that is still the very file. The kernel tells of the
// start of a program whose processes have sent before, and its tokens are read and handed to the filter host
// then, so that its first packet waits neither for them nor for the lookup of who it is, which began meanwhile.
//
// Everything runs on one thread of the host's own, except the guard that keeps the rules in place (their
// jumps first, their chains as installed). The judge's work over many flows (a pass over connection tracking,
// the end of a socket's many flows) is done a slice at a time, the queues looked at between two slices, so
// that new flows never wait behind it and the host stops at once when asked; at its stop one read of all of
// connection tracking gives every flow its last count. While the host's queues have no reader (the host
// stopped or died), the rules let traffic pass.
class KernelHost {
public:
    struct Options {
        // Loopback traffic passes unfiltered unless this is set (tests filter it).
        bool filterLoopback = false;
        // Without the flow-sender programs every new flow waits in the queue and its sender is looked up
        // through /proc (as on a kernel or a build without BPF).
        bool senderPrograms = true;
    };

    static constexpr double sweepInterval = 0.25; // seconds between two passes over connection tracking, at least
    static constexpr double guardInterval = 1.0;  // seconds between two looks at the rules
    static constexpr int inboundPerRound = 16;    // inbound first packets read in one round of the host's loop
    static constexpr int outboundPerRound = 64;   // outbound first packets of one class of users read in a round
    // Seconds of a round one class's queue, or one slice of the judge's work, takes at most (and its first packet
    // or flow, whatever that costs): another class's first packets wait behind a few of these.
    static constexpr double sliceTime = 0.002;
    static constexpr std::size_t largePass = 4'096; // flows from which a pass is logged
    // Seconds the last count of every flow's bytes at the host's stop may take: to read connection tracking,
    // and in all (a share of the extension's bound on its stop).
    static constexpr double lastReadLimit = 1.0;
    static constexpr double lastCountLimit = 2.0;
    // Seconds between two lines of the guard's about the rules put back (or not), at least.
    static constexpr double guardLogSpacing = 60.0;
    // Seconds between two looks at every record of a datagram flow's send for those whose packets never came,
    // and the records one round of the host's loop looks at.
    static constexpr double staleSendInterval = 5.0;
    static constexpr std::size_t staleSendSlice = 1'024;

    using FlowQueues = std::vector<std::unique_ptr<PacketQueue>>;

    // Binds every flow queue: whoever holds them owns the rules, and a second filter in the same network
    // namespace cannot bind them while the first runs. Nothing, with the reason, when one of them is held.
    static std::optional<FlowQueues> bindQueues(std::string& error);
    // Whether another filter of this network namespace holds the flow queues, and so owns the rules there;
    // why.
    static bool queuesHeldElsewhere(std::string& reason);
    // With the queues bound: binds the logs, installs the rules (removing any an earlier run left) and the
    // flow-sender programs, and starts the thread. Nothing, with the reason, when one of them fails; the
    // rules are then not left behind.
    static std::unique_ptr<KernelHost> start(std::shared_ptr<FilterHost> host, const Options& options,
                                             FlowQueues queues, std::string& error);
    // Binds the queues and starts, as above.
    static std::unique_ptr<KernelHost> start(std::shared_ptr<FilterHost> host, const Options& options,
                                             std::string& error);
    // Stops the thread (what it was doing ends with the slice of it under way) and hands the filter host the
    // last counts of every flow, as connection tracking holds them now; then lets the waiting packets pass,
    // unbinds the queues and removes the rules.
    ~KernelHost();
    KernelHost(const KernelHost&) = delete;
    KernelHost& operator=(const KernelHost&) = delete;

private:
    KernelHost(std::shared_ptr<FilterHost> host, FlowQueues queues);

    void run();
    void countLast();
    void takeRecords();
    void takeNotices();
    void takeChanges();
    void keepSweeping();
    void armDeadline();
    void guardRules();

    const std::shared_ptr<FilterHost> host;
    const int wakeFd;
    const int sweepFd;
    const int deadlineFd;
    std::atomic<bool> stopping{false};

    // The host thread's.
    FlowQueues queues;
    std::unique_ptr<DnsAnswerLog> dnsLog;
    DnsNameCache names;
    SocketDiagnostics diagnostics;
    // With the BPF programs: the program each process exec'd, by which every one of them judges it.
    std::unique_ptr<ExecPrograms> execs;
    std::unique_ptr<FlowSenders> senders; // when the kernel takes the BPF programs
    std::unique_ptr<SocketCensus> census; // with the BPF programs: every socket's holders, listed by the kernel
    std::unique_ptr<SocketDelivery> delivery; // with the BPF programs: what arrives, held back as holders change
    ProcessIndex processes;               // every owner without BPF, and the censuses of holders
    std::unique_ptr<SocketHolders> holders; // every program that held or read a socket
    ConntrackTable conntrack;
    CachedProcessTokens tokens;           // read once per process instance, at its exec when told of it
    std::shared_ptr<ProcessStarts> starts;   // with the BPF programs: the kernel's records of execs
    std::shared_ptr<void> recordedPrograms;  // while it stands, exited processes are judged by those records
    std::unique_ptr<FlowJudge> judge;
    bool sweeping = false;                 // the sweep timer is armed
    double sweepSpacing = sweepInterval;   // seconds from one pass to the next
    double passBusy = 0;                   // seconds of the host's time the pass under way has taken so far
    std::optional<double> deadline;        // the deadline timer is armed for this uptime
    bool removingSends = false;            // a look at every record of sends is under way
    double sendsLookedAt = 0;              // when the last began
    std::uint64_t timerFailures = 0;
    std::uint64_t changesLost = 0;         // times announcements of connection tracking were lost
    std::unique_ptr<FlowSenders::RecordHandler> recordHandler;
    std::unique_ptr<SocketDelivery::NoticeHandler> noticeHandler;

    std::thread thread;

    // The rules' guard: a thread of its own, since the rule tools take milliseconds. It puts back what the
    // chains held as installed.
    KernelRules::Options rulesOptions;
    KernelRules::Chains installedChains;
    std::mutex guardMutex;
    std::condition_variable guardWake;
    bool guardStopping = false; // behind guardMutex
    std::thread guard;
};

} // namespace halvern::netfilter::kernel
