#pragma once

#include "platform/netfilter/FilterHost.h"
#include "platform/netfilter/kernel/AwaitedSockets.h"
#include "platform/netfilter/kernel/ConntrackTable.h"
#include "platform/netfilter/kernel/DnsNameCache.h"
#include "platform/netfilter/kernel/FlowBindings.h"
#include "platform/netfilter/kernel/FlowBudgets.h"
#include "platform/netfilter/kernel/FlowPass.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/FlowTuple.h"
#include "platform/netfilter/kernel/HeldPackets.h"
#include "platform/netfilter/kernel/JudgedHolders.h"
#include "platform/netfilter/kernel/PacketQueue.h"
#include "platform/netfilter/kernel/RefusalMemory.h"
#include "platform/netfilter/kernel/SocketClearances.h"
#include "platform/netfilter/kernel/SocketDelivery.h"
#include "platform/netfilter/kernel/SocketDiagnostics.h"
#include "platform/netfilter/kernel/SocketHolders.h"
#include "platform/netfilter/kernel/SourceTokens.h"
#include "platform/netfilter/kernel/TrackedFlows.h"
#include "platform/netfilter/kernel/WaitingFlows.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace halvern::netfilter::kernel {

// The judgement of new flows' first packets, and the table of the flows judged. A packet from a flow queue
// that no flow judged already covers has its sender found (outbound: the process and socket the kernel
// recorded sending the packet's datagram or echo flow as it left, else the process it recorded connecting or
// sending on the packet's socket or, once the socket has closed, on the socket that left it; inbound: every
// program holding the receiving socket, below, or, for a socket no census has listed yet, the processes the
// kernel recorded making and binding it) and goes to the filter host as a new flow. The verdict is carried
// out on every packet the flow has waiting: allow lets them go, drop refuses them, pause holds them (and any
// that follow) until the provider resumes the flow. A packet whose sender's record is still to come waits
// with the packets that follow it, until the kernel records the send or the socket's closing, at most
// `identificationLimit`; then its flow is judged without a sender, as unidentified.
//
// An inbound flow goes only where every process holding its socket may have it: each other program holding
// the socket is judged too, as a flow of its own that carries no bytes and stays open as long as the flow (a
// later drop of any of them ends it), and the flow is refused when any of them is, held while any of them is
// paused; so is an outbound datagram flow, whose answers every program holding its socket (that a census has
// listed) may read. A flow let go clears its socket for delivery, for the programs judged (with the kernel's
// delivery programs): as soon as another program comes to hold or read the socket, the kernel delivers
// nothing more to it, and its open datagram flows end (`socketHoldersChanged`), so that their next datagrams
// are judged anew, by every holder. Without those programs, a pass over the open flows looks at the holders
// of open inbound datagram flows' sockets (one pass in `holderCheckInterval`) and ends those another program
// has come to hold.
//
// A datagram or echo flow let go is bound to the socket it was judged for (with the kernel's programs), under
// a key of its own (its whole tuple): a packet of it from another socket goes no further as it leaves (unless
// its process is one already let go in the kernel), and that socket is judged for itself, by the kernel's
// record of it, as a new flow, which takes the flow's place only if it is let go. A bound flow ends as its
// own socket closes, and lets nothing of its connection leave until that has had time to go; another socket
// on its addresses and ports never ends it.
//
// The flows the kernel let through on its own (TCP connections of processes judged allowed), later verdicts
// and the passes over connection tracking that count a flow's bytes and end it come here too. Outbound and
// inbound flows have budgets of their own, and so has each user's outbound flows; in-kernel allows stop
// before the outbound one, or a user's, is spent, so that a flood from outside costs the machine's own
// traffic nothing, one user's flood costs other users nothing, and every flow the kernel let through stays
// tracked until a verdict can end it.
//
// What costs a flow's worth of work for many flows at once (a pass over connection tracking, the end of a
// socket that sent to thousands of destinations) is done a slice at a time, between the packets; a flow is
// filed, found and removed at the same cost however many flows its socket has.
//
// Everything it asks of the kernel goes through the small interfaces it is given, so that it runs without
// one. Each of its tables has an owner of its own, which keeps it in step with the kernel (the open flows, the
// flows waiting for their senders' records, the packets held, the bindings, the budgets, the refusals, the pass
// under way); the judge routes packets and verdicts between them. Used by one thread; every table it holds is
// bounded.
class FlowJudge {
public:
    struct Limits {
        std::size_t outboundFlows = 131'072;
        std::size_t inboundFlows = 65'536;
        // In-kernel allows stop this far below the outbound budget: the flows the kernel is letting through
        // meanwhile find room.
        std::size_t decisionReserve = 8'192;
        // Outbound flows one user may have in the table; more are refused. In-kernel allows of the user's processes
        // stop this far below it, and what the kernel let through meanwhile is tracked up to as far above it.
        std::size_t userFlows = 32'768;
        std::size_t userDecisionReserve = 2'048;
        std::size_t userShare = 512;  // packets one user (all inbound flows together) may have held at once
        std::size_t heldPerFlow = 64; // packets one flow may have held; more are dropped (the sender retries)
        std::size_t refusals = 16'384;
        double refusalMemory = 5.0;       // seconds a refused flow's socket's retransmissions are refused
        double identificationLimit = 0.5; // seconds a packet waits for its sender's record
        double unseenLimit = 10.0;        // an allowed flow that never shows in connection tracking has ended
        double holderCheckInterval = 0.5; // seconds between two looks at the holders of open inbound flows' sockets
        std::size_t sweepSlice = 64;      // flows one slice of the judge's work looks at, at most
    };

    // What the judge asks of the kernel.
    struct Kernel {
        SocketLookup& sockets;
        SenderRecords* senders; // null without the flow-sender programs: senders are then found through holders
        SocketHolders& holders;
        ProcessTokens& tokens;
        ConnectionTable& connections;
        const DnsNameCache& names;
        DeliveryGate* delivery = nullptr; // null without the delivery programs
    };

    // Where a new flow's time went and what became of the flows, for the host's log line at its stop.
    struct Statistics {
        std::uint64_t flows = 0;
        std::uint64_t decided = 0;      // learned of from the kernel's records of flows it let through
        std::uint64_t identified = 0;   // by the kernel's record, or the socket's holder
        std::uint64_t recorded = 0;     // found by the kernel's record of their packets' send
        std::uint64_t unidentified = 0; // judged without a source
        std::uint64_t waited = 0;       // held for the kernel's record
        std::uint64_t overBudget = 0;   // refused: their direction's table or their user's share was full
        std::uint64_t failures = 0;     // verdicts, decisions and socket ends the kernel did not take
        std::uint64_t holders = 0;      // other programs holding an inbound flow's socket, judged with it
        std::uint64_t holdersChanged = 0; // open flows ended: another program had come to hold their socket
        std::uint64_t riders = 0; // datagrams held back on their way to another socket than their flow's
        double socket = 0;              // seconds, in all
        double owner = 0;
        double tokens = 0;
        double verdict = 0;
        double sweeps = 0;
    };

    FlowJudge(std::shared_ptr<FilterHost> host, Kernel kernel, Limits limits);
    FlowJudge(const FlowJudge&) = delete;
    FlowJudge& operator=(const FlowJudge&) = delete;

    // A packet from a flow queue: the first of a new flow, or one that came before its flow was confirmed.
    void receive(PacketVerdicts& queue, const QueuedPacket& packet, double now);
    // An outbound TCP connection that the kernel let through for a known allowed process, as it recorded it.
    void receiveDecided(const DecidedConnection& connection, double now);
    // A connection's change as connection tracking announced it: a flow whose connection is closing is closed,
    // with its final counts.
    void connectionChanged(const ConntrackEntry& changed);
    // The kernel recorded a send on, or the closing of, a socket the judge may be waiting for, or flows are bound
    // to (they end with it); or (`ping`) a ping socket newly, by its identifier.
    void sendRecorded(std::uint64_t cookie, std::optional<socket_port> ping, bool closed, double now);
    // The kernel found a packet of a bound flow (`flow`, outbound) that another socket sent, as it left: stopped,
    // or let go as its process's. That socket is judged; the flow goes on unless it is let go.
    void otherSocketSent(const FlowTuple& flow, std::uint64_t cookie, std::uint32_t uid, double now);
    // A program came to the record of a socket the judge cleared (now at `version`; `socket` the socket's own
    // addresses and ports, `state` its TCP state, 0 for a datagram socket): its open datagram flows end, and the
    // next are judged by the record it has now; a TCP connection's new programs are judged, and the connection
    // goes on only if every one of them may have it.
    void socketHoldersChanged(std::uint64_t cookie, std::uint64_t version, const FlowTuple& socket,
                              std::uint8_t state, double now);
    // The kernel held back a datagram of a bound flow (`flow`, its local end first) that came to another
    // socket
    // (`cookie`, whose user is `uid`), which took the flow's addresses and ports, or connected to its peer,
    // after the flow's own. That socket is judged for the flow by the programs holding it: let go, the flow
    // is its from now on; else it is disconnected from the flow's peer, and the flow's datagrams steered to
    // the flow's own socket, so that it gets them.
    void otherSocketReceived(const FlowTuple& flow, std::uint64_t cookie, std::uint32_t uid, double now);
    // Judges the packets that have waited their time for their senders' records, unidentified.
    void judgeOverdue(double now);
    // When the next waiting packet's time is up.
    std::optional<double> nextDeadline() const;
    // Carries out the provider's later verdicts, and forgets the kernel's decisions when the rules changed.
    void applyVerdictChanges(double now);
    // What a pass over the open flows' connections did, once it is complete.
    using Pass = FlowPass::Figures;
    // Begins a pass over the open flows' connections (unless one is under way): statistics, and the flow-closed
    // report of every flow that has ended (events lost or never sent: a datagram flow's socket closing, another
    // program come to hold an inbound datagram flow's socket). It is done by `continueWork`.
    void beginSweep(double now);
    // Whether slices of work are left: a pass under way, or the flows of sockets that closed to end.
    bool hasWork() const { return pass.underway() || bindings.hasClosing(); }
    // Does the next slice of that work: `Limits::sweepSlice` flows at most, and none begun after uptime `until`
    // (one at least); the figures of a pass it completed.
    std::optional<Pass> continueWork(double now, double until = std::numeric_limits<double>::infinity());
    // A whole pass, and whatever else is left to do, at once.
    void sweep(double now);
    // Whether a pass has anything to do.
    bool needsSweeping() const;
    // Whether a pass is under way (begun, not yet complete).
    bool sweeping() const { return pass.underway(); }
    // The host stops: a connection's entry as one read of the whole table gives it, counted for its flows
    // (the passes, one flow at a time, may not come to them in time).
    void countConnection(const ConntrackEntry& entry);
    // The host stops: every flow whose counts moved since its last report (or whose connection has closed)
    // ends with its flow-closed report and its last counts, which the filter host hands over at once,
    // whatever the flow's report frequency; the flows with the most bytes not reported yet first, until
    // uptime `until`.
    struct LastCounts {
        std::size_t reported = 0;
        std::size_t left = 0; // out of time
    };
    LastCounts reportCounts(double until);
    // The filter no longer runs: what is held passes, as traffic does while no filter runs.
    void releaseAll();

    const Statistics& statistics() const { return counts; }
    std::size_t flowCount(bool inbound) const { return budgets.flows(inbound); }
    // Packets held, waiting for their flows' verdicts or their senders' records.
    std::size_t heldPacketCount() const { return heldPackets.held(); }

private:
    using Flows = TrackedFlows;

    // Who sent a flow's first packet, as far as can be told now.
    struct Source {
        bool pending = false;                // the kernel has not recorded the sender yet
        std::uint64_t cookie = 0;
        std::uint32_t interface = 0;         // its packet's
        std::optional<SenderProcess> sender; // the one process the kernel saw send
        std::optional<RecordedHolder> recorded; // else a program on the socket's record, judged by its process
        std::optional<pid_t> holder;         // else (without the kernel's records) the process holding the socket
        std::uint64_t inode = 0;             // inbound, and a datagram socket's: the socket's
        std::optional<HolderRecord> record;  // of that socket: every program that held or read it
        std::optional<std::uint32_t> user;   // whose DNS answers name the flow
        std::optional<std::vector<std::uint8_t>> token; // the sender's, as the kernel handed it over
    };

    // `socket`: the socket known to have sent (else it is looked up); `sent`: the kernel's record of the
    // packet's send; `interface`: the packet's.
    Source sourceOf(const FlowKey& key, std::optional<std::uint64_t> socket = std::nullopt,
                    const std::optional<FlowSend>& sent = std::nullopt, std::uint32_t interface = 0);
    // Packets of other sockets (or processes) than a paused flow's own, held with it: each socket's (each
    // process's) judged as its own flow, now that the flow has its verdict.
    void judgeOtherSockets(const FlowKey& key, std::vector<HeldPacket> packets, std::uint32_t share,
                           double now);
    // The socket at the flow's end on this machine, by the kernel's lookup (outbound datagrams: else the one
    // socket of the local port).
    std::optional<SocketFacts> localSocket(const FlowKey& key, std::uint32_t interface);
    std::optional<SocketFacts> receivingSocket(const FlowKey& key, std::uint32_t interface);
    std::optional<std::uint64_t> socketCookie(const FlowKey& key, std::uint32_t interface);
    std::shared_ptr<SocketFlow> describe(const FlowKey& key, const Source& source, std::optional<std::uint32_t> user);
    // The record of the programs that held or read an outbound datagram flow's socket: its answers go to them
    // too (none once it has closed). False when it cannot be told yet.
    bool addReaders(Source& source, const SocketFacts& socket, const FlowTuple& tuple);
    // The tokens of a program on a socket's record, by the process it was last seen in.
    SourceTokens tokensOfHolder(const RecordedHolder& holder);
    // Clears a flow let go (an inbound flow's, a datagram flow's) for its socket's delivery; false when the
    // kernel did not take it.
    bool clearDelivery(const FlowKey& key, TrackedFlow& tracked);
    // Judges the other programs holding an inbound flow's socket (into `tracked`): the verdict of them all.
    NewFlowVerdict::Kind judgeOtherHolders(const FlowKey& key, const Source& source, std::optional<std::uint32_t> user,
                                           NewFlowVerdict::Kind own, TrackedFlow& tracked);
    // Judges one program on a flow's socket's record (nothing: one that cannot be named) as a flow of its own that
    // carries no bytes and lasts as long as the flow (into `tracked`): its verdict.
    NewFlowVerdict::Kind judgeHolder(const FlowKey& key, std::uint64_t cookie,
                                     const std::optional<RecordedHolder>& holder, std::optional<std::uint32_t> user,
                                     TrackedFlow& tracked);
    // `letThrough`: the kernel let the flow through already (nothing is held, and its connection runs).
    void judge(const FlowKey& key, std::vector<HeldPacket> packets, std::uint32_t share,
               std::optional<std::uint32_t> user, const Source& source, double now, bool letThrough = false);
    void wait(const FlowKey& key, std::vector<HeldPacket> packets, std::uint32_t share,
              std::optional<std::uint32_t> user, std::uint64_t cookie, std::uint32_t interface, double now,
              const std::optional<FlowSend>& sent = std::nullopt);
    void retry(const FlowKey& key, double now);
    // The tracked flow a packet belongs to: its own, or (a datagram sent on an inbound flow's connection) the
    // inbound flow of the same addresses and ports.
    Flows::iterator trackedFor(const FlowKey& key);
    // Whether the packet in hand comes from the socket its tracked flow was judged for, as far as can be told.
    bool fromFlowSocket(const FlowKey& key, const TrackedFlow& tracked);
    // Binds a datagram or echo flow let go to its socket; false when the kernel did not take it.
    bool bind(const FlowKey& key, TrackedFlow& tracked);
    // Ends the flows bound to a socket that has closed, with their final counts: a slice at once, the rest in
    // the slices that follow.
    void socketClosed(std::uint64_t cookie);
    // One flow of a closed socket; one flow of the pass under way.
    void endClosed(std::uint64_t cookie, const FlowKey& key);
    void sweepFlow(Flows::iterator it, double now);
    // Whether a datagram flow's socket has gone, as a pass over the open flows finds it.
    bool socketGone(const FlowKey& key, const TrackedFlow& tracked);
    // Whether another program has come to hold an open inbound datagram flow's socket since the flow was judged.
    bool holdersChanged(const FlowKey& key, const TrackedFlow& tracked);
    // Judges the programs that came to an open TCP connection's record since its flow was judged.
    void rejudgeConnection(Flows::iterator it, std::uint64_t cookie, double now);
    void acceptAll(const std::vector<HeldPacket>& packets);
    // Lets a flow's packets go, in order.
    void acceptFlow(const FlowKey& key, std::uint32_t interface, const std::vector<HeldPacket>& packets);
    // An echo flow's confirmed connection entry goes before another of its packets that was queued does: the
    // kernel would drop that one's own entry's clash with it.
    void leaveRoomForEcho(const FlowKey& key);
    // `cookie`: of the socket that sent them, 0 when it is not known.
    void refuseAll(const std::vector<HeldPacket>& packets, const FlowKey& key, std::uint64_t cookie, double now);
    void decideInKernel(const TrackedFlow& tracked, bool allow);
    void forgetDecisions();
    // The flow in the table; the end iterator when one with its key is there already.
    Flows::iterator track(const FlowKey& key, TrackedFlow tracked);
    void endFlow(Flows::iterator it);
    // Takes in a connection's entry for each of its flows that is tracked (a loopback connection is two) and
    // is not paused; those flows.
    std::vector<Flows::iterator> account(const ConntrackEntry& entry);
    void closeFlow(Flows::iterator it);
    void forget(Flows::iterator it);
    void forgetHolders(Flows::iterator it);
    // Whether the kernel took a packet's verdict, a socket's end; failures are counted and logged.
    void verdictTaken(bool taken);
    void endTaken(bool taken);

    const std::shared_ptr<FilterHost> host;
    const Kernel kernel;
    const Limits limits;

    Flows flows;
    RefusalMemory refusals;
    FlowBudgets budgets;
    HeldPackets heldPackets;
    // The kernel is asked to tell of a socket's next send or its closing while any flow waits for it or is bound
    // to it.
    AwaitedSockets awaitedSockets;
    WaitingFlows waiting;
    FlowBindings bindings;
    FlowPass pass;
    SocketClearances clearances;
    std::uint64_t rulesGeneration = 0;
    std::uint64_t overflowed = 0;
    Statistics counts;
};

} // namespace halvern::netfilter::kernel
