#include "platform/netfilter/kernel/FlowJudge.h"

#include "foundation/Saturating.h"
#include "platform/dispatch/Clock.h"
#include "platform/log/Logger.h"

#include <algorithm>
#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace halvern::netfilter::kernel {
namespace {

const Logger& judgeLog() {
    static const Logger logger("com.tovesmark.halvern", "kernel-host");
    return logger;
}

// Whose share a held packet counts against: its socket's user, else one of these.
constexpr std::uint32_t unknownShare = UINT32_MAX;     // an outbound packet the kernel named no user for
constexpr std::uint32_t inboundShare = UINT32_MAX - 1; // every inbound packet

// Connection-tracking TCP states after which a connection carries no more data.
constexpr std::uint8_t tcpTimeWait = 7;
constexpr std::uint8_t tcpClose = 8;
// The index the kernel gives the loopback device, in every network namespace.
constexpr std::uint32_t loopbackInterface = 1;

std::int64_t saturated(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

FlowTuple reversed(const FlowTuple& tuple) {
    FlowTuple other = tuple;
    std::swap(other.local, other.remote);
    std::swap(other.localPort, other.remotePort);
    return other;
}

// The tuple of a flow as conntrack records it: the originator first.
FlowTuple originalOf(const FlowKey& key) {
    return key.inbound ? reversed(key.tuple) : key.tuple;
}

bool isEcho(std::uint8_t protocol) {
    return protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6;
}

bool isUdp(std::uint8_t protocol) {
    return protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE;
}

bool isDatagram(std::uint8_t protocol) {
    return isUdp(protocol) || isEcho(protocol);
}

// The protocols whose sockets the kernel's records and socket diagnostics name; of any other protocol's flows
// the sender cannot be told.
bool isAttributable(std::uint8_t protocol) {
    return protocol == IPPROTO_TCP || isDatagram(protocol);
}

// One process instance, whichever of its threads acted.
bool sameProcess(const SenderProcess& a, const SenderProcess& b) {
    return a.pid == b.pid && a.startTime == b.startTime && a.exeDevice == b.exeDevice &&
           a.exeInode == b.exeInode;
}

// Whether the kernel's record of a packet's send names another process than the one its flow was judged for
// (one that holds the flow's socket too), or several: the packet is then judged for its own sender.
bool sentByAnother(const std::optional<SenderProcess>& sender, bool shared,
                   const std::optional<SenderProcess>& judged) {
    return judged && (shared || (sender && !sameProcess(*sender, *judged)));
}

// Seconds spent in a step, added to a total when it ends.
struct Charge {
    double& total;
    double start = dispatch::uptimeNow();
    ~Charge() { total += dispatch::uptimeNow() - start; }
};

} // namespace

FlowJudge::FlowJudge(std::shared_ptr<FilterHost> host, Kernel kernel, Limits limits)
    : host(std::move(host)), kernel(kernel), limits(limits), refusals(limits.refusals, limits.refusalMemory),
      budgets({limits.outboundFlows, limits.inboundFlows, limits.decisionReserve, limits.userFlows,
               limits.userDecisionReserve}),
      heldPackets(limits.userShare, limits.heldPerFlow), awaitedSockets(kernel.senders),
      waiting(heldPackets, awaitedSockets, limits.identificationLimit), bindings(kernel.senders, awaitedSockets),
      pass(limits.holderCheckInterval), clearances(kernel.delivery),
      rulesGeneration(this->host->rulesGeneration()) {}

void FlowJudge::receive(PacketVerdicts& queue, const QueuedPacket& packet, double now) {
    const FlowKey& key = packet.key;
    // The kernel's record of the send, taken for this packet: the flow's next packet to come here has its
    // own.
    const std::optional<FlowSend> sent =
        !key.inbound && isDatagram(key.tuple.protocol) && kernel.senders != nullptr
            ? kernel.senders->takeSend(key.tuple)
            : std::nullopt;
    HeldPacket held{&queue, packet.id, packet.mark, 0, std::nullopt};
    if (sent) {
        held.cookie = sent->cookie;
        if (!sent->shared) {
            held.sender = sent->sender;
        }
    }
    const std::uint32_t share = key.inbound ? inboundShare : packet.uid.value_or(unknownShare);
    if (const auto found = trackedFor(key); found != flows.end()) {
        TrackedFlow& tracked = found->second;
        if (tracked.paused) {
            // Its verdict is still to come: the packet waits with the first one (another socket's is judged
            // then).
            if (!heldPackets.hold(tracked.held, held, tracked.share)) {
                verdictTaken(queue.drop(packet.id));
            }
            return;
        }
        // A packet sent before the flow was confirmed, or sent again: it goes as the flow went, unless
        // another socket has taken the flow's addresses and ports since (that one is a new flow), or shares
        // them (judged beside the flow, which goes on unless that socket is let go).
        if (!isAttributable(key.tuple.protocol) ||
            (sent
                 ? sent->cookie == tracked.cookie && !sentByAnother(held.sender, sent->shared, tracked.sender)
                 : fromFlowSocket(key, tracked))) {
            // Queued, it was sent before its flow's connection was confirmed.
            leaveRoomForEcho(key);
            verdictTaken(queue.accept(packet.id));
            return;
        }
        if (!sent || !tracked.bound) {
            closeFlow(found);
        }
    }
    if (const auto room = waiting.hold(key, held)) {
        // Its first packet waits for the sender's record already: this one waits with it.
        if (!*room) {
            verdictTaken(queue.drop(packet.id));
        }
        return;
    }
    // Sent again by the refused socket, or by one that cannot be told apart from it.
    const auto sendingSocket = [&] {
        return sent ? std::optional(sent->cookie) : socketCookie(key, packet.interface);
    };
    if (refusals.refuses(key, now, sendingSocket)) {
        verdictTaken(queue.refuse(packet.id, packet.mark));
        return;
    }
    if (budgets.full(key.inbound, false, share) || heldPackets.full(share)) {
        // Rather refuse than let flows through unseen. Each direction's flood fills its own table only, and
        // one user's its own room among the outbound flows and the waiting packets only.
        if (overflowed++ % 1024 == 0) {
            judgeLog().error("The kernel host refuses new flows: {} outbound and {} inbound held, or a user has {} "
                             "outbound flows or {} packets waiting",
                             budgets.flows(false), budgets.flows(true), limits.userFlows, limits.userShare);
        }
        ++counts.overBudget;
        refuseAll({held}, key, 0, now);
        return;
    }
    const Source source = sourceOf(key, std::nullopt, sent, packet.interface);
    if (source.pending) {
        ++counts.waited;
        wait(key, {held}, share, packet.uid, source.cookie, packet.interface, now, sent);
        return;
    }
    judge(key, {held}, share, source.user ? source.user : packet.uid, source, now);
}

FlowJudge::Flows::iterator FlowJudge::trackedFor(const FlowKey& key) {
    const auto found = flows.find(key);
    if (found != flows.end() || key.inbound || !isDatagram(key.tuple.protocol)) {
        return found;
    }
    return flows.find(FlowKey{key.tuple, true});
}

bool FlowJudge::fromFlowSocket(const FlowKey& key, const TrackedFlow& tracked) {
    if (tracked.bound) {
        // The kernel checks each of its packets as it leaves against the socket that really sent it, and tells
        // of one from another socket (otherSocketSent); a lookup by addresses and ports names only one of the
        // sockets that share them.
        return true;
    }
    const auto cookie = socketCookie(key, tracked.interface);
    if (isEcho(key.tuple.protocol)) {
        // A ping socket is recorded only after its send: one not known yet is stopped as its packet leaves, if it
        // is another socket than the flow's.
        return !cookie || *cookie == tracked.cookie;
    }
    return cookie && *cookie == tracked.cookie;
}

// A packet of a bound flow that another socket sent: that socket shares the flow's addresses and ports
// (`SO_REUSEADDR`), or took them over. It is judged for itself, by the kernel's record of it, as a new flow; the
// flow gives way to it only if it is let go (a process already let go in the kernel sent the packet as it may:
// the flow is filed under its socket from now on). Refused, it gets nothing through while the flow goes on from
// its own socket: a rider never takes down the flow it rides.
void FlowJudge::otherSocketSent(const FlowTuple& flow, std::uint64_t cookie, std::uint32_t uid, double now) {
    const FlowKey key{flow, false};
    const auto found = trackedFor(key);
    judgeLog().debug("{} flow {}:{} -> {}:{}: a packet from another socket than its own was stopped{}",
                     isEcho(flow.protocol) ? "echo" : "datagram", flow.local.text(), flow.localPort,
                     flow.remote.text(), flow.remotePort, found == flows.end() ? " (the flow has ended)" : "");
    if (found == flows.end() || found->second.cookie == cookie || found->second.paused || waiting.contains(key)) {
        return; // ended already (what is still on its way goes no further), judged again, or being judged
    }
    if (refusals.refusesSocket(key, cookie, now)) {
        return;
    }
    if (budgets.full(false, false, uid) || heldPackets.full(uid)) {
        ++counts.overBudget;
        refusals.remember(key, cookie, now);
        return;
    }
    const Source source = sourceOf(key, cookie);
    if (source.pending) {
        ++counts.waited;
        wait(key, {}, uid, uid, source.cookie, 0, now);
        return;
    }
    judge(key, {}, uid, source.user ? source.user : std::optional(uid), source, now);
}

std::optional<std::uint64_t> FlowJudge::socketCookie(const FlowKey& key, std::uint32_t interface) {
    const FlowTuple& tuple = key.tuple;
    const socket_port port = socket_port_of(tuple.protocol, tuple.localPort);
    if (isEcho(tuple.protocol)) {
        if (const auto ping = kernel.senders != nullptr ? kernel.senders->pingSocket(port) : std::nullopt) {
            return ping;
        }
    } else if (const auto socket = localSocket(key, interface)) {
        return socket->cookie;
    }
    if (kernel.senders != nullptr && isDatagram(tuple.protocol)) {
        if (const auto released = kernel.senders->released(port)) {
            return released->cookie;
        }
    }
    return std::nullopt;
}

// The socket of a flow's end on this machine. A connection's first packet in may find what is left of an
// earlier connection of the same addresses and ports (its TIME_WAIT, or the request of a SYN sent again), which
// no process holds: the kernel hands the new connection to the listener on the port, and so is it judged.
// Which of several listeners sharing the port takes it the kernel decides by the connection's addresses: then it
// cannot be told.
std::optional<SocketFacts> FlowJudge::localSocket(const FlowKey& key, std::uint32_t interface) {
    auto socket = kernel.sockets.find(key.tuple, interface);
    if (!socket && !key.inbound && isDatagram(key.tuple.protocol)) {
        // Sent elsewhere than its socket is connected to, or from another address than it is bound to: the
        // port's one socket sent it.
        socket = kernel.sockets.solePortSocket(key.tuple);
    }
    return socket;
}

std::optional<SocketFacts> FlowJudge::receivingSocket(const FlowKey& key, std::uint32_t interface) {
    constexpr std::uint8_t requestState = 12; // TCP_NEW_SYN_RECV, which netinet/tcp.h does not name
    auto socket = localSocket(key, interface);
    if (!key.inbound || key.tuple.protocol != IPPROTO_TCP || !socket ||
        (socket->state != TCP_TIME_WAIT && socket->state != TCP_SYN_RECV && socket->state != requestState)) {
        return socket;
    }
    return kernel.sockets.soleListener(key.tuple);
}

FlowJudge::Source FlowJudge::sourceOf(const FlowKey& key, std::optional<std::uint64_t> socket,
                                      const std::optional<FlowSend>& sent, std::uint32_t interface) {
    Source source;
    source.interface = interface;
    const FlowTuple& tuple = key.tuple;
    // Whatever the family of the socket: an AF_INET6 socket sends IPv4 packets to mapped addresses.
    const socket_port port = socket_port_of(tuple.protocol, tuple.localPort);
    if (!isAttributable(tuple.protocol)) {
        return source;
    }
    if (sent) {
        // Recorded in the sending thread before the packet came here: whatever became of the socket or its
        // sender since, and wherever the socket is bound or connected. Two senders of the flow cannot be told
        // apart.
        ++counts.recorded;
        source.cookie = sent->cookie;
        if (!sent->shared) {
            source.sender = sent->sender;
            source.user = sent->sender.uid;
            // Its answers go to every program that held or read its socket: judged with it. A ping socket has no
            // lookup, but the kernel's records name it by its cookie.
            auto socket = isDatagram(tuple.protocol) ? kernel.sockets.find(tuple, interface) : std::nullopt;
            if (!socket && isEcho(tuple.protocol) && kernel.delivery != nullptr &&
                kernel.senders->sendersOf(sent->cookie)) {
                socket = SocketFacts{0, sent->sender.uid, sent->cookie, 0}; // still open
            }
            if (socket && socket->cookie == sent->cookie && !addReaders(source, *socket, tuple)) {
                source.pending = true;
            }
        }
        return source;
    }
    std::optional<SocketFacts> found;
    if (socket) {
        source.cookie = *socket;
    } else {
        Charge charge{counts.socket};
        if (isEcho(tuple.protocol)) {
            // Ping sockets have no socket diagnostics: the kernel's record names them by their echo identifier.
            if (kernel.senders != nullptr) {
                source.cookie = kernel.senders->pingSocket(port).value_or(0);
            }
        } else if ((found = receivingSocket(key, interface))) {
            source.cookie = found->cookie;
            source.user = found->uid;
        }
    }
    Charge charge{counts.owner};
    if (key.inbound) {
        // Every program that held or read the socket that receives may read what arrives: the flow is judged
        // for the first on its record (its maker), and the others with it.
        if (found) {
            auto record = kernel.holders.recordOf(*found);
            if (!record) {
                // Not to be told yet (a census of the processes is due, too soon after the last): the flow waits.
                source.pending = true;
                source.cookie = 0;
                return source;
            }
            source.inode = found->inode;
            if (!record->holders.empty()) {
                source.recorded = record->holders.front();
            }
            source.record = std::move(record);
        }
        return source;
    }
    if (kernel.senders == nullptr) {
        // Without the kernel's records, the process holding the socket that sent; a datagram from an address
        // and port that several sockets share (SO_REUSEADDR, SO_REUSEPORT) could be any one's: its sender cannot
        // be told.
        if (found && (key.inbound || !isUdp(tuple.protocol) || kernel.sockets.solePortSocket(tuple))) {
            source.holder = kernel.holders.ownerOf(found->inode);
        }
        return source;
    }
    // The process that connected or sent, as the kernel saw it act.
    SocketSenders recorded;
    bool known = false;
    if (const auto live = source.cookie != 0 ? kernel.senders->sendersOf(source.cookie) : std::nullopt) {
        recorded = *live;
        known = true;
    }
    bool closed = false;
    if (!known && isDatagram(tuple.protocol)) {
        // The socket has closed, or is closing: the record it left stands for the packets it sent.
        const auto released = kernel.senders->released(port);
        if (released && (source.cookie == 0 || released->cookie == source.cookie)) {
            source.cookie = released->cookie;
            if (released->ambiguous) {
                return source; // two processes' sockets closed on the port: either could have sent it
            }
            recorded = released->senders;
            known = closed = true;
        }
    }
    if (!known) {
        // A live socket whose record is still to come (a ping socket's, once its send is recorded); a socket that
        // closed and left none had no sender the kernel saw.
        source.pending = source.cookie != 0 || isEcho(tuple.protocol);
    } else if (recorded.shared) {
        // More than one process sent on the socket: which one sent this is unknown.
    } else if (isDatagram(tuple.protocol) && recorded.connected && recorded.sends == 0) {
        // Connected, but who sends is known only once a send returns.
        source.pending = !closed;
    } else {
        source.sender = recorded.sender;
        source.user = recorded.sender.uid;
        if (isDatagram(tuple.protocol) && found && !closed && !addReaders(source, *found, tuple)) {
            source.pending = true;
        }
    }
    return source;
}

bool FlowJudge::addReaders(Source& source, const SocketFacts& socket, const FlowTuple& tuple) {
    auto record = kernel.holders.recordOf(socket);
    if (!record) {
        return false;
    }
    if (record->unnamed && record->holders.empty() && kernel.senders != nullptr) {
        // No record at all: a socket that is closing has let go of it, while its lookup may still find it for a
        // moment. Closed, it has no reader left to get the answers.
        const auto released = kernel.senders->released(socket_port_of(tuple.protocol, tuple.localPort));
        if (released && released->cookie == socket.cookie) {
            return true;
        }
    }
    source.inode = socket.inode;
    source.record = std::move(record);
    return true;
}

SourceTokens FlowJudge::tokensOfHolder(const RecordedHolder& holder) {
    if (holder.program.inode == 0) {
        return {}; // a program that cannot be told: unidentified
    }
    if (holder.startTime == 0) {
        // Named by a census of the live processes: that process, while it runs that program.
        return kernel.tokens.tokensOf(holder.pid, holder.program);
    }
    return kernel.tokens.tokensOf(
        SenderProcess{holder.pid, holder.pid, holder.uid, holder.startTime, holder.program.device, holder.program.inode});
}

std::shared_ptr<SocketFlow> FlowJudge::describe(const FlowKey& key, const Source& source,
                                                std::optional<std::uint32_t> user) {
    const FlowTuple& tuple = key.tuple;
    auto flow = std::make_shared<SocketFlow>();
    flow->identifier = Uuid::random();
    flow->direction = key.inbound ? TrafficDirection::inbound : TrafficDirection::outbound;
    flow->socketProtocol = tuple.protocol == IPPROTO_TCP ? SocketProtocol::tcp : SocketProtocol::udp;
    flow->remoteEndpoint = HostEndpoint{tuple.remote.text(), std::to_string(tuple.remotePort)};
    flow->localEndpoint = HostEndpoint{tuple.local.text(), std::to_string(tuple.localPort)};
    // Only the answers to the questions of the flow's own user name it.
    flow->remoteHostname = kernel.names.nameFor(user.value_or(DnsNameCache::unknownUser), tuple.remote);
    SourceTokens tokens;
    {
        Charge charge{counts.tokens};
        if (source.token) {
            // Stored with the kernel's verdict on the process, which names it by the file it runs too.
            tokens.process = source.token;
            tokens.application = source.token;
            if (source.sender) {
                tokens.executable = codesign::ExecutableFile{source.sender->exeDevice, source.sender->exeInode};
            }
        } else if (source.sender) {
            tokens = kernel.tokens.tokensOf(*source.sender);
        } else if (source.recorded) {
            tokens = tokensOfHolder(*source.recorded);
        } else if (source.holder) {
            tokens = kernel.tokens.tokensOf(*source.holder, std::nullopt);
        }
    }
    if (tokens.process) {
        ++counts.identified;
    } else {
        ++counts.unidentified;
    }
    flow->sourceAppAuditToken = std::move(tokens.application);
    flow->sourceProcessAuditToken = std::move(tokens.process);
    flow->sourceProcessExecutable = tokens.executable;
    return flow;
}

void FlowJudge::wait(const FlowKey& key, std::vector<HeldPacket> packets, std::uint32_t share,
                     std::optional<std::uint32_t> user, std::uint64_t cookie, std::uint32_t interface,
                     double now, const std::optional<FlowSend>& sent) {
    WaitingFlow flow;
    flow.packets = std::move(packets);
    flow.share = share;
    flow.user = user;
    flow.cookie = cookie;
    flow.interface = interface;
    flow.sent = sent;
    flow.since = now;
    waiting.add(key, std::move(flow));
    // The send may have been recorded between the first look and the request to be told of it.
    retry(key, now);
}

void FlowJudge::retry(const FlowKey& key, double now) {
    const WaitingFlow* found = waiting.find(key);
    if (found == nullptr) {
        return;
    }
    Source source = sourceOf(key, found->cookie != 0 ? std::optional(found->cookie) : std::nullopt, found->sent,
                             found->interface);
    if (source.pending && !waiting.overdue(*found, now)) {
        waiting.awaitOther(key, source.cookie);
        return;
    }
    WaitingFlow taken = waiting.take(key);
    if (source.pending) {
        // No sender was recorded in time: the flow goes to the filter as unidentified.
        source = Source{};
    }
    judge(key, std::move(taken.packets), taken.share, source.user ? source.user : taken.user, source, now);
}

void FlowJudge::sendRecorded(std::uint64_t cookie, std::optional<socket_port> ping, bool closed, double now) {
    if (closed) {
        socketClosed(cookie);
    }
    std::vector<FlowKey> ready = waiting.ofSocket(cookie);
    if (ping) {
        // The flows waiting for a ping socket not recorded yet, by its identifier.
        const auto pinged = waiting.ofPing(*ping);
        ready.insert(ready.end(), pinged.begin(), pinged.end());
    }
    for (const FlowKey& key : ready) {
        retry(key, now);
    }
}

void FlowJudge::judgeOverdue(double now) {
    for (const FlowKey& key : waiting.overdue(now)) {
        retry(key, now);
    }
}

std::optional<double> FlowJudge::nextDeadline() const {
    return waiting.nextDeadline();
}

void FlowJudge::judge(const FlowKey& key, std::vector<HeldPacket> packets, std::uint32_t share,
                      std::optional<std::uint32_t> user, const Source& source, double now, bool letThrough) {
    const auto flow = describe(key, source, user);
    const std::uint64_t generation = host->rulesGeneration();
    NewFlowVerdict verdict;
    {
        Charge charge{counts.verdict};
        verdict = host->newFlow(flow);
    }
    ++counts.flows;
    judgeLog().debug("{} flow {} {}:{} {} {}:{} sent by {}: {}", toText(flow->socketProtocol),
                     toText(flow->direction), flow->localEndpoint->hostname, flow->localEndpoint->port,
                     key.inbound ? "<-" : "->", flow->remoteEndpoint->hostname, flow->remoteEndpoint->port,
                     flow->sourceProcessAuditToken ? "a process" : "nobody known", toText(verdict.kind));

    // Another socket's datagram flow of these addresses and ports that goes on (this socket was judged on a packet
    // the kernel stopped): it gives way only to a socket let go.
    const auto live = isDatagram(key.tuple.protocol) ? trackedFor(key) : flows.end();

    TrackedFlow tracked;
    tracked.flow = flow;
    tracked.cookie = source.cookie;
    tracked.interface = source.interface;
    if (source.sender && flow->sourceProcessAuditToken && !key.inbound) {
        tracked.sender = source.sender; // decided in the kernel from now on
    }
    tracked.share = share;
    tracked.generation = generation;
    tracked.since = now;
    const NewFlowVerdict::Kind own = verdict.kind;
    verdict.kind = judgeOtherHolders(key, source, user, own, tracked);
    switch (verdict.kind) {
    case NewFlowVerdict::Kind::drop:
        if (!tracked.holders.flows.empty()) {
            // Refused for one of them: the others' flows (its own too) end here; a dropped one has ended already.
            host->report(flow->identifier, ReportEvent::flowClosed, 0, 0);
            for (const auto& holderFlow : tracked.holders.flows) {
                host->report(holderFlow->identifier, ReportEvent::flowClosed, 0, 0);
            }
        }
        if (own == NewFlowVerdict::Kind::drop) {
            // Its sender's own verdict stands for its next flows; a refusal for another holder of the socket
            // does not.
            decideInKernel(tracked, false);
        }
        if (!letThrough) {
            refuseAll(packets, key, tracked.cookie, now);
        } else if (const auto it = track(key, std::move(tracked)); it != flows.end()) {
            endFlow(it);
        }
        return;
    case NewFlowVerdict::Kind::pause:
        if (live != flows.end()) {
            // It cannot wait beside the flow it shares: refused until it is judged again, its flow closed now.
            host->report(flow->identifier, ReportEvent::flowClosed, 0, 0);
            refuseAll(packets, key, tracked.cookie, now);
            return;
        }
        // A flow the kernel let through already runs on: a drop when it is resumed ends it.
        if (!letThrough) {
            tracked.paused = true;
            heldPackets.keep(tracked.held, std::move(packets), share);
        }
        track(key, std::move(tracked));
        return;
    case NewFlowVerdict::Kind::allow: {
        // A flow the kernel let through on its own went by this very verdict, which stands there already.
        if (!letThrough) {
            decideInKernel(tracked, true);
        }
        if (live != flows.end()) {
            closeFlow(live);
        }
        const auto it = track(key, std::move(tracked));
        if (it != flows.end() && (!bind(it->first, it->second) || !clearDelivery(it->first, it->second))) {
            // Its packets could leave from any socket, or reach one whatever holds it: rather refuse them.
            const std::uint64_t cookie = it->second.cookie;
            closeFlow(it);
            refuseAll(packets, key, cookie, now);
            return;
        }
        acceptFlow(key, source.interface, packets);
        return;
    }
    }
}

NewFlowVerdict::Kind FlowJudge::judgeOtherHolders(const FlowKey& key, const Source& source,
                                                   std::optional<std::uint32_t> user, NewFlowVerdict::Kind own,
                                                   TrackedFlow& tracked) {
    tracked.holders.inode = source.inode;
    tracked.holders.recorded = source.record.has_value();
    if (!source.record) {
        return own;
    }
    // Every program on the record but the one the flow is judged for (and one that cannot be named).
    const auto others = tracked.holders.take(*source.record, source.sender, source.recorded);
    if (others.empty()) {
        return own;
    }
#ifdef HALVERN_MUTANT_UNJUDGED_HOLDERS // a test build's fault for the attack search to find
                                       // (tests/kernel-host)
    return own;
#endif
    bool dropped = own == NewFlowVerdict::Kind::drop;
    if (own == NewFlowVerdict::Kind::pause) {
        tracked.holders.awaiting(tracked.flow->identifier);
    }
    for (const auto& holder : others) {
        const auto verdict = judgeHolder(key, source.cookie, holder, user, tracked);
        if (verdict == NewFlowVerdict::Kind::drop) {
            dropped = true;
        }
    }
    if (dropped) {
        return NewFlowVerdict::Kind::drop;
    }
    return tracked.holders.settled() ? NewFlowVerdict::Kind::allow : NewFlowVerdict::Kind::pause;
}

NewFlowVerdict::Kind FlowJudge::judgeHolder(const FlowKey& key, std::uint64_t cookie,
                                            const std::optional<RecordedHolder>& holder,
                                            std::optional<std::uint32_t> user, TrackedFlow& tracked) {
    Source other;
    other.cookie = cookie;
    other.recorded = holder; // else one that cannot be named: unidentified
    const auto flow = describe(key, other, user);
    NewFlowVerdict verdict;
    {
        Charge charge{counts.verdict};
        verdict = host->newFlow(flow);
    }
    ++counts.holders;
    judgeLog().debug("{} flow {}:{} {} {}:{}: another program on its socket's record, last seen in process {}: {}",
                     key.inbound ? "inbound" : "outbound", flow->localEndpoint->hostname, flow->localEndpoint->port,
                     key.inbound ? "<-" : "->", flow->remoteEndpoint->hostname, flow->remoteEndpoint->port,
                     holder ? holder->pid : 0, toText(verdict.kind));
    tracked.holders.judgedBy(flow, verdict.kind == NewFlowVerdict::Kind::pause);
    return verdict.kind;
}

bool FlowJudge::bind(const FlowKey& key, TrackedFlow& tracked) {
    if (kernel.senders == nullptr || !isDatagram(key.tuple.protocol) || tracked.cookie == 0) {
        return true; // a flow of a socket nobody knows is one the filter lets go while no rule is in force
    }
    tracked.bound = bindings.bind(key, tracked.cookie);
    if (!tracked.bound) {
        ++counts.failures;
        judgeLog().error("The kernel did not bind a datagram flow to its socket: its packets are refused");
        return false;
    }
    if (!key.inbound && !kernel.senders->sendersOf(tracked.cookie)) {
        // A sending socket without a record has closed (a sender that exits at once) before it was asked of:
        // the flow ends once its packets have gone, so that the next socket on its addresses and ports is
        // judged as a new flow instead of stopped as another's.
        bindings.endLater(tracked.cookie, key);
    }
    return true;
}

bool FlowJudge::clearDelivery(const FlowKey& key, TrackedFlow& tracked) {
    // What arrives for a socket whose record was judged goes there while the record is the one judged.
    const bool cleared = tracked.holders.recorded && (key.inbound || isDatagram(key.tuple.protocol));
    if (!cleared || tracked.cleared) {
        return true;
    }
    if (!clearances.clear(tracked.cookie, tracked.holders.version)) {
        ++counts.failures;
        judgeLog().error("The kernel did not clear a socket for delivery: its flow is refused");
        return false;
    }
    tracked.cleared = true;
    return true;
}

void FlowJudge::socketHoldersChanged(std::uint64_t cookie, std::uint64_t version, const FlowTuple& socket,
                                     std::uint8_t state, double now) {
    for (const FlowKey& key : bindings.ofSocket(cookie)) {
        const auto it = flows.find(key);
        if (it == flows.end() || it->second.paused || !it->second.cleared) {
            continue;
        }
        ++counts.holdersChanged;
        judgeLog().debug("{} flow {}:{} {} {}:{}: another program came to its socket's record; it ends",
                         key.inbound ? "inbound" : "outbound", key.tuple.local.text(), key.tuple.localPort,
                         key.inbound ? "<-" : "->", key.tuple.remote.text(), key.tuple.remotePort);
        closeFlow(it);
    }
    if (socket.protocol != IPPROTO_TCP || state == 0 || state == TCP_LISTEN) {
        return; // a listener's next connections are judged as they come, by its record then
    }
    for (const bool inbound : {true, false}) {
        if (const auto it = flows.find(FlowKey{socket, inbound}); it != flows.end() && !it->second.paused &&
                                                                   it->second.holders.version < version) {
            rejudgeConnection(it, cookie, now);
            return;
        }
    }
}

void FlowJudge::rejudgeConnection(Flows::iterator it, std::uint64_t cookie, double now) {
    const FlowKey key = it->first;
    TrackedFlow& tracked = it->second;
    const auto socket = kernel.sockets.find(key.tuple, tracked.interface);
    const auto record = socket && socket->cookie == cookie ? kernel.holders.recordOf(*socket) : std::nullopt;
    if (!record) {
        ++counts.holdersChanged;
        endFlow(it); // its socket cannot be looked at: rather end it
        return;
    }
    // The programs not judged for it yet (and one that cannot be named, where the record may hold more).
    const auto added = tracked.holders.comeSince(*record);
    bool allowed = true;
    for (const auto& holder : added) {
        // A program still to be decided may not read on meanwhile either.
        allowed = judgeHolder(key, cookie, holder, std::nullopt, tracked) == NewFlowVerdict::Kind::allow && allowed;
    }
    flows.fileHolders(it);
    tracked.holders.undecided.clear();
    if (!allowed) {
        ++counts.holdersChanged;
        judgeLog().debug("tcp flow {}:{} {} {}:{}: a program that may not have it came to its socket's record; it ends",
                         key.tuple.local.text(), key.tuple.localPort, key.inbound ? "<-" : "->",
                         key.tuple.remote.text(), key.tuple.remotePort);
        host->report(tracked.flow->identifier, ReportEvent::flowClosed, tracked.bytesIn, tracked.bytesOut);
        endFlow(it);
        return;
    }
    tracked.holders.rejudged(*record);
    if (kernel.delivery != nullptr && kernel.delivery->clear(cookie, record->version)) {
        tracked.connection = cookie;
    }
    (void)now;
}

void FlowJudge::otherSocketReceived(const FlowTuple& flow, std::uint64_t cookie, std::uint32_t uid,
                                    double now) {
    ++counts.riders;
    auto it = trackedFor(FlowKey{flow, false});
    if (it == flows.end()) {
        it = flows.find(FlowKey{flow, true});
    }
    judgeLog().debug("datagram flow {}:{} <- {}:{}: a datagram on its way to another socket was held back{}",
                     flow.local.text(), flow.localPort, flow.remote.text(), flow.remotePort,
                     it == flows.end() ? " (the flow has ended)" : "");
    if (it == flows.end() || it->second.paused || it->second.cookie == cookie) {
        return; // ended already (its binding goes soon), being judged, or judged for that socket since
    }
    const FlowKey key = it->first;
    const auto socket = kernel.sockets.find(flow, it->second.interface);
    if (!socket || socket->cookie != cookie) {
        return; // gone, or no longer the one the kernel hands the flow's datagrams to
    }
    // One that has sent on the flow's addresses and ports is judged for the flow by every program on its record,
    // as an inbound flow to it would be; one let go takes the flow's place (judge). Its record not to be told yet,
    // the next datagram held back tells of it again. One that never sent takes nothing from the flow's own socket,
    // whoever made it.
    const auto sent = kernel.senders != nullptr ? kernel.senders->sendersOf(cookie) : std::nullopt;
    auto record = sent && sent->sends > 0 ? kernel.holders.recordOf(*socket) : std::optional<HolderRecord>(HolderRecord{});
    if (!record) {
        return;
    }
    if (!record->holders.empty()) {
        Source source;
        source.cookie = cookie;
        source.recorded = record->holders.front();
        source.inode = socket->inode;
        source.record = std::move(record);
        judge(key, {}, uid, uid, source, now);
        if (const auto judged = flows.find(key); judged != flows.end() && judged->second.cookie == cookie) {
            return;
        }
    }
    // Disconnected from the flow's peer it no longer takes the flow's datagrams from the flow's own socket,
    // before which the kernel looks up connected sockets; and from unconnected ones they are steered to the
    // flow's own.
    if (socket->state == TCP_ESTABLISHED) {
        endTaken(kernel.sockets.destroy(flow, cookie));
    }
    if (kernel.delivery != nullptr && !kernel.delivery->steer(it->second.cookie)) {
        judgeLog().error(
            "The kernel did not steer a flow's datagrams to its own socket: another socket takes them "
            "while it is there");
    }
}

bool FlowJudge::socketGone(const FlowKey& key, const TrackedFlow& tracked) {
    const auto socket = localSocket(key, tracked.interface);
    if (!socket) {
        return true;
    }
    if (tracked.cookie == 0 || socket->cookie == tracked.cookie) {
        return false;
    }
    // Another socket has the flow's addresses and ports: taken over, or shared (`SO_REUSEADDR`, where a lookup
    // names one of them). A bound flow's packets leave from its own socket only, which stands as long as the
    // kernel's record of it; without the kernel's programs which one sends cannot be told.
    return !tracked.bound || !kernel.senders->sendersOf(tracked.cookie);
}

void FlowJudge::socketClosed(std::uint64_t cookie) {
    bindings.socketClosed(cookie);
    const std::size_t slice = std::max<std::size_t>(limits.sweepSlice, 1);
    for (std::size_t room = slice; room > 0 && bindings.hasClosing(); --room) {
        const auto [socket, key] = *bindings.nextClosing();
        endClosed(socket, key);
    }
}

void FlowJudge::endClosed(std::uint64_t cookie, const FlowKey& key) {
    const auto it = flows.find(key);
    if (it == flows.end() || it->second.cookie != cookie) {
        return; // ended meanwhile, or judged again for another socket
    }
    kernel.connections.find(originalOf(key), [&](const ConntrackEntry& entry) { account(entry); });
    closeFlow(it);
}

// A TCP connection the kernel let through for a known allowed process: the filter hears of it now, by what the
// kernel recorded as its first packet left (the connection may have ended already), and a verdict that
// changed since ends it.
void FlowJudge::receiveDecided(const DecidedConnection& connection, double now) {
    const FlowKey key{connection.tuple, false};
    if (const auto found = flows.find(key); found != flows.end()) {
        if (found->second.cookie == connection.cookie) {
            return;
        }
        // Another socket has the flow's addresses and ports now: the flow's connection is over.
        closeFlow(found);
    }
    if (budgets.full(false, true, connection.sender.uid)) {
        // No room to track it even beyond the budget: a connection no verdict could end does not go on.
        ++counts.overBudget;
        endTaken(kernel.sockets.destroy(connection.tuple, connection.cookie));
        kernel.connections.markEnded(connection.tuple);
        return;
    }
    ++counts.decided;
    Source source;
    source.cookie = connection.cookie;
    source.sender = connection.sender;
    source.user = connection.sender.uid;
    source.token = std::vector<std::uint8_t>(connection.token.begin(), connection.token.end());
    judge(key, {}, connection.sender.uid, source.user, source, now, true);
}

// Each packet of a flow that waited has a connection entry of its own, made before the first was confirmed:
// datagram entries merge as they are confirmed, echo entries do not (the kernel drops the packet whose entry
// clashes with one confirmed), so each echo after the first goes once the entry of the one before is gone.
// What that entry had counted is lost to the flow's figures.
//
// A datagram flow that came from a socket of this machine reaches its socket only once its connection's mark
// says its receiving end was judged: until then the kernel judges each of its packets anew.
void FlowJudge::acceptFlow(const FlowKey& key, std::uint32_t interface, const std::vector<HeldPacket>& packets) {
    if (key.inbound && interface == loopbackInterface && isUdp(key.tuple.protocol)) {
        kernel.connections.markReceiverJudged(originalOf(key));
    }
    for (std::size_t index = 0; index < packets.size(); ++index) {
        if (index > 0) {
            leaveRoomForEcho(key);
        }
        verdictTaken(packets[index].queue->accept(packets[index].id));
    }
}

void FlowJudge::leaveRoomForEcho(const FlowKey& key) {
    if (isEcho(key.tuple.protocol)) {
        kernel.connections.forget(originalOf(key));
    }
}

void FlowJudge::acceptAll(const std::vector<HeldPacket>& packets) {
    for (const HeldPacket& packet : packets) {
        verdictTaken(packet.queue->accept(packet.id));
    }
}

void FlowJudge::refuseAll(const std::vector<HeldPacket>& packets, const FlowKey& key, std::uint64_t cookie,
                          double now) {
    for (const HeldPacket& packet : packets) {
        verdictTaken(packet.queue->refuse(packet.id, packet.mark));
    }
    refusals.remember(key, cookie, now);
}

void FlowJudge::decideInKernel(const TrackedFlow& tracked, bool allow) {
    // Only a verdict made under the rules in force now, for a process the kernel itself named; an allow only
    // while the flows the kernel would let through on its own have room.
    if (kernel.senders == nullptr || !tracked.sender || tracked.generation != host->rulesGeneration() ||
        tracked.generation != rulesGeneration ||
        (allow && !budgets.kernelMayAllow(tracked.share))) {
        return;
    }
    const auto& token = tracked.flow->sourceProcessAuditToken;
    if (!kernel.senders->decide(*tracked.sender, allow, token ? std::span<const std::uint8_t>(*token)
                                                              : std::span<const std::uint8_t>())) {
        ++counts.failures;
        judgeLog().error("The kernel did not take a verdict on process {}: its flows wait for the host",
                         tracked.sender->pid);
    } else if (allow) {
        budgets.allowedInKernel(tracked.share);
    }
}

void FlowJudge::forgetDecisions() {
    budgets.allowsForgotten();
    if (kernel.senders != nullptr && !kernel.senders->forgetDecisions()) {
        ++counts.failures;
        judgeLog().error("The kernel kept verdicts of the old rules; the host judges their processes' flows again "
                         "when it can remove them");
    }
}

FlowJudge::Flows::iterator FlowJudge::track(const FlowKey& key, TrackedFlow tracked) {
    const auto it = flows.add(key, std::move(tracked));
    if (it == flows.end()) {
        return it;
    }
    // Near its user's budget, or the outbound one, the kernel lets nothing through on its own.
    const auto nearing = budgets.added(key.inbound, it->second.share);
    if (nearing.user) {
        forgetDecisions();
    }
    if (nearing.table) {
        forgetDecisions();
    }
    return it;
}

void FlowJudge::applyVerdictChanges(double now) {
    if (const std::uint64_t generation = host->rulesGeneration(); generation != rulesGeneration) {
        // The kernel's decisions were the old rules' (or those of a filter that has stopped since): every
        // process is judged by the host again.
        rulesGeneration = generation;
        forgetDecisions();
    }
    for (const VerdictChange& change : host->takeEvents()) {
        const auto it = flows.named(change.flow);
        if (it == flows.end()) {
            continue;
        }
        TrackedFlow& tracked = it->second;
        if (change.drop && change.flow != tracked.flow->identifier) {
            // Another program holding its socket may not have it: its own flow ends here too.
            host->report(tracked.flow->identifier, ReportEvent::flowClosed, tracked.bytesIn, tracked.bytesOut);
        }
        // A paused flow goes at the last of its verdicts, or at the first drop (an allowed holder's flow is
        // dropped by a later rule too).
        if (tracked.paused && (change.kind == VerdictChange::Kind::resume || change.drop)) {
            if (!change.drop && !tracked.holders.settle(change.flow)) {
                continue; // the verdicts of the other programs holding its socket are still to come
            }
            std::vector<HeldPacket> held = heldPackets.release(tracked.held, tracked.share);
            if (!change.drop || change.flow == tracked.flow->identifier) {
                decideInKernel(tracked, !change.drop);
            }
            tracked.paused = false;
            // Packets another socket sent on the flow's addresses and ports meanwhile (a program's next run
            // on the port of its last), or another process on its socket, are that one's to be judged for.
            std::vector<HeldPacket> others;
            const std::uint64_t own = tracked.cookie;
            const auto firstOther =
                std::stable_partition(held.begin(), held.end(), [&](const HeldPacket& packet) {
                    return (packet.cookie == 0 || packet.cookie == own) &&
                           !sentByAnother(packet.sender, false, tracked.sender);
                });
            others.assign(std::make_move_iterator(firstOther), std::make_move_iterator(held.end()));
            held.erase(firstOther, held.end());
            const FlowKey flowKey = it->first;
            const std::uint32_t share = tracked.share;
            if (change.drop) {
                refuseAll(held, flowKey, own, now);
                forget(it);
            } else if (!bind(flowKey, tracked) || !clearDelivery(flowKey, tracked)) {
                closeFlow(it);
                refuseAll(held, flowKey, own, now);
            } else {
                acceptFlow(flowKey, tracked.interface, held);
            }
            judgeOtherSockets(flowKey, std::move(others), share, now);
        } else if (change.drop && !tracked.paused) {
            endFlow(it);
        }
    }
}

void FlowJudge::judgeOtherSockets(const FlowKey& key, std::vector<HeldPacket> packets, std::uint32_t share,
                                  double now) {
    while (!packets.empty()) {
        const std::uint64_t cookie = packets.front().cookie;
        const std::optional<SenderProcess> sender = packets.front().sender;
        const auto firstOther =
            std::stable_partition(packets.begin(), packets.end(), [&](const HeldPacket& packet) {
                return packet.cookie == cookie && packet.sender.has_value() == sender.has_value() &&
                       (!sender || sameProcess(*packet.sender, *sender));
            });
        std::vector<HeldPacket> socketPackets(std::make_move_iterator(packets.begin()),
                                              std::make_move_iterator(firstOther));
        packets.erase(packets.begin(), firstOther);
        Source source;
        source.cookie = cookie;
        source.sender = socketPackets.front().sender;
        if (source.sender) {
            source.user = source.sender->uid;
        }
        judge(key, std::move(socketPackets), share, source.user, source, now);
    }
}

// A drop of an open flow: its socket is destroyed, so that its owner learns at once (and the other end from
// its reset), and its connection is marked, so that whatever is still under way either way is dropped by the
// rules. The filter host has closed the flow already.
void FlowJudge::endFlow(Flows::iterator it) {
    const FlowKey& key = it->first;
    // The socket first: its reset tells the other end, before the mark silences the connection. Only the
    // connection's own socket, as it is now: an inbound flow's first packet found the listener, which serves
    // other connections, and a datagram socket may carry other flows.
    if (key.tuple.protocol == IPPROTO_TCP) {
        if (const auto socket = kernel.sockets.find(key.tuple, it->second.interface);
            socket && socket->state != TCP_LISTEN) {
            endTaken(kernel.sockets.destroy(key.tuple, socket->cookie));
        }
    }
    if (!kernel.connections.markEnded(originalOf(key))) {
        judgeLog().debug("No connection to mark for an ended flow");
    }
    forget(it);
}

// A flow whose connection has ended: its flow-closed report, with its last counts. A datagram flow's
// connection outlives its socket; it goes with the flow, so that a later socket on the same addresses and
// ports is judged as a new flow instead of riding on the old connection.
void FlowJudge::closeFlow(Flows::iterator it) {
    const TrackedFlow& tracked = it->second;
    host->report(tracked.flow->identifier, ReportEvent::flowClosed, tracked.bytesIn, tracked.bytesOut);
    if (isDatagram(it->first.tuple.protocol)) {
        kernel.connections.forget(originalOf(it->first));
    }
    forget(it);
}

void FlowJudge::forget(Flows::iterator it) {
    // What a paused flow still holds (it ends before its verdict: it gave way to another socket's flow, or the
    // filter host stopped meanwhile) passes no further than a drop, and gives its room back.
    for (const HeldPacket& packet : heldPackets.release(it->second.held, it->second.share)) {
        verdictTaken(packet.queue->drop(packet.id));
    }
    if (it->second.bound) {
        const auto twin = flows.find(FlowKey{it->first.tuple, !it->first.inbound});
        bindings.unbind(it->first, it->second.cookie,
                        twin != flows.end() && twin->second.bound ? std::optional(twin->second.cookie)
                                                                  : std::nullopt);
    }
    if (it->second.cleared) {
        clearances.release(it->second.cookie);
    }
    if (it->second.connection != 0 && kernel.delivery != nullptr) {
        kernel.delivery->forget(it->second.connection);
    }
    forgetHolders(it);
    budgets.removed(it->first.inbound, it->second.share);
    flows.erase(it);
}

// The flows the other programs holding an inbound flow's socket were judged by end with it (a report of one the
// filter host has closed already is ignored).
void FlowJudge::forgetHolders(Flows::iterator it) {
    for (const auto& holderFlow : it->second.holders.flows) {
        host->report(holderFlow->identifier, ReportEvent::flowClosed, 0, 0);
    }
}

bool FlowJudge::holdersChanged(const FlowKey& key, const TrackedFlow& tracked) {
    if (!key.inbound || tracked.holders.inode == 0 || !isDatagram(key.tuple.protocol)) {
        return false; // a connection is its accepted socket's, which a listener's new holders do not hold
    }
    // As the last census listed them: one lookup, however many flows the socket has.
    return kernel.holders.grownPast(tracked.holders.inode, tracked.holders.version);
}

void FlowJudge::verdictTaken(bool taken) {
    if (!taken && counts.failures++ % 1024 == 0) {
        judgeLog().error("The kernel did not take a verdict on a waiting packet ({} failures so far)", counts.failures);
    }
}

void FlowJudge::endTaken(bool taken) {
    if (!taken && counts.failures++ % 1024 == 0) {
        judgeLog().error("The kernel did not end the socket of a flow the filter ended ({} failures so far); its "
                         "connection's packets are dropped",
                         counts.failures);
    }
}

std::vector<FlowJudge::Flows::iterator> FlowJudge::account(const ConntrackEntry& entry) {
    std::vector<Flows::iterator> found;
    for (const bool inbound : {false, true}) {
        const FlowKey key{inbound ? reversed(entry.original) : entry.original, inbound};
        const auto it = flows.find(key);
        if (it == flows.end() || it->second.paused) {
            continue;
        }
        TrackedFlow& tracked = it->second;
        tracked.seen = true;
        const std::int64_t sent = saturated(inbound ? entry.replyBytes : entry.originalBytes);
        const std::int64_t received = saturated(inbound ? entry.originalBytes : entry.replyBytes);
        tracked.bytesIn = std::max(tracked.bytesIn, received);
        tracked.bytesOut = std::max(tracked.bytesOut, sent);
        if (entry.tcpState && (*entry.tcpState == tcpTimeWait || *entry.tcpState == tcpClose)) {
            tracked.ended = true;
        }
        found.push_back(it);
    }
    return found;
}

void FlowJudge::connectionChanged(const ConntrackEntry& changed) {
    const auto ending = account(changed);
    if (std::none_of(ending.begin(), ending.end(), [](const auto& it) { return it->second.ended; })) {
        return;
    }
    // The announcement carries no counts: they are read now, final but for the last acknowledgements.
    if (!kernel.connections.find(changed.original, [&](const ConntrackEntry& entry) { account(entry); })) {
        return; // the next pass closes it
    }
    for (const auto& it : ending) {
        closeFlow(it);
    }
}

bool FlowJudge::needsSweeping() const {
    return !flows.empty() || !refusals.empty() || bindings.hasSealed();
}

void FlowJudge::beginSweep(double now) {
    if (pass.underway()) {
        return;
    }
    bindings.passBegun();
    refusals.expire(now);
    // With the delivery programs the kernel tells of new holders as they come.
    pass.begin(flows, now, kernel.delivery != nullptr);
}

std::optional<FlowJudge::Pass> FlowJudge::continueWork(double now, double until) {
    Charge charge{counts.sweeps};
    std::size_t room = std::max<std::size_t>(limits.sweepSlice, 1);
    // Out of time, once a flow has been done; the clock is read only when a time is set.
    const auto overTime = [&room, until, first = room] {
        if (room == 0) {
            return true;
        }
        return room < first && until != std::numeric_limits<double>::infinity() && dispatch::uptimeNow() >= until;
    };
    for (; !overTime() && bindings.hasClosing(); --room) {
        const auto [cookie, key] = *bindings.nextClosing();
        endClosed(cookie, key);
    }
    if (!pass.underway()) {
        return std::nullopt;
    }
    // Sealed two passes ago or more: a whole interval has passed since. A flow of its addresses and ports bound
    // again meanwhile keeps its binding.
    for (; !overTime() && bindings.releaseDue(); --room) {
        const FlowTuple tuple = bindings.takeDue();
        const auto boundAgain = [this, &tuple](bool inbound) {
            const auto found = flows.find(FlowKey{tuple, inbound});
            return found != flows.end() && found->second.bound;
        };
        if (!boundAgain(false) && !boundAgain(true)) {
            bindings.release(tuple);
        }
    }
    for (; !overTime() && pass.hasNext(); --room) {
        if (const auto it = flows.find(*pass.next()); it != flows.end()) {
            sweepFlow(it, now);
        }
    }
    if (pass.hasNext() || bindings.releaseDue()) {
        return std::nullopt;
    }
    return pass.finish();
}

void FlowJudge::sweep(double now) {
    beginSweep(now);
    while (hasWork()) {
        continueWork(now);
    }
}

void FlowJudge::sweepFlow(Flows::iterator it, double now) {
    TrackedFlow& tracked = it->second;
    if (tracked.paused) {
        // A held packet outlives the pause limit only if the filter host stopped meanwhile.
        if (now - tracked.since > FilterHost::pauseLimit + 2) {
            forget(it);
            pass.ended();
        }
        return;
    }
    // The flow's own connection: the table itself holds every connection of the machine, closed ones for
    // minutes.
    bool found = false;
    const bool looked = kernel.connections.find(originalOf(it->first), [&](const ConntrackEntry& entry) {
        found = true;
        account(entry);
    });
    // Gone from the table after having been there, never there long after its first packet, or (UDP, whose
    // entries outlive their sockets by half a minute) its socket closed, another socket having perhaps taken its
    // addresses and ports.
    const std::uint8_t protocol = it->first.tuple.protocol;
    if (!looked) {
        // Nothing is concluded from a failed look at its connection.
    } else if (tracked.seen && !found) {
        tracked.ended = true;
    } else if (!tracked.seen && now - tracked.since > limits.unseenLimit) {
        tracked.ended = true;
    } else if (tracked.seen && isDatagram(protocol) && !isEcho(protocol) && socketGone(it->first, tracked)) {
        tracked.ended = true;
    }
    if (!tracked.ended && pass.checksHolders() && holdersChanged(it->first, tracked)) {
        // Its next datagram is a new flow, judged by every program holding the socket now.
        ++counts.holdersChanged;
        judgeLog().debug("inbound flow {}:{} <- {}:{}: another program has come to hold its socket; it ends",
                         it->first.tuple.local.text(), it->first.tuple.localPort, it->first.tuple.remote.text(),
                         it->first.tuple.remotePort);
        tracked.ended = true;
    }
    if (tracked.ended) {
        closeFlow(it);
        pass.ended();
        return;
    }
    if (tracked.bytesIn > tracked.reportedIn || tracked.bytesOut > tracked.reportedOut) {
        tracked.reportedIn = tracked.bytesIn;
        tracked.reportedOut = tracked.bytesOut;
        host->report(tracked.flow->identifier, ReportEvent::statistics, tracked.bytesIn, tracked.bytesOut);
    }
}

void FlowJudge::countConnection(const ConntrackEntry& entry) {
    account(entry);
}

FlowJudge::LastCounts FlowJudge::reportCounts(double until) {
    // What is left at the bound is the least.
    std::vector<std::pair<std::int64_t, Flows::iterator>> moved;
    for (auto it = flows.begin(); it != flows.end(); ++it) {
        const TrackedFlow& tracked = it->second;
        const std::int64_t unreported =
            saturatingAdd(tracked.bytesIn - tracked.reportedIn, tracked.bytesOut - tracked.reportedOut);
        if (tracked.ended || unreported > 0) {
            moved.emplace_back(unreported, it);
        }
    }
    std::sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    LastCounts counts;
    for (auto& [unreported, it] : moved) {
        // The clock is read every few dozen reports.
        if (counts.reported % 32 == 31 && dispatch::uptimeNow() >= until) {
            counts.left = moved.size() - counts.reported;
            break;
        }
        TrackedFlow& tracked = it->second;
        tracked.reportedIn = tracked.bytesIn;
        tracked.reportedOut = tracked.bytesOut;
        host->report(tracked.flow->identifier, ReportEvent::flowClosed, tracked.bytesIn, tracked.bytesOut);
        ++counts.reported;
    }
    return counts;
}

void FlowJudge::releaseAll() {
    for (const auto& [key, tracked] : flows) {
        acceptAll(tracked.held);
    }
    waiting.releaseAll([this](const std::vector<HeldPacket>& packets) { acceptAll(packets); });
    bindings.clear();
    awaitedSockets.clear();
    heldPackets.clear();
    flows.clear();
    pass.abandon();
    budgets.clear();
}

} // namespace halvern::netfilter::kernel
