#include "platform/netfilter/kernel/KernelHost.h"

#include "platform/dispatch/Clock.h"
#include "platform/log/Logger.h"
#include "platform/netfilter/kernel/PacketHeaders.h"
#include "platform/netfilter/kernel/RulesetGeneration.h"
#include "platform/netfilter/kernel/SourceTokens.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

const Logger& hostLog() {
    static const Logger logger("com.tovesmark.halvern", "kernel-host");
    return logger;
}

// Connection-tracking TCP states after which a connection carries no more data.
constexpr std::uint8_t tcpTimeWait = 7;
constexpr std::uint8_t tcpClose = 8;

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

bool isDatagram(std::uint8_t protocol) {
    return protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE || isEcho(protocol);
}

void arm(int timer, double seconds) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(seconds);
    when.it_value.tv_nsec = static_cast<long>((seconds - static_cast<double>(when.it_value.tv_sec)) * 1e9);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) {
        when.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(timer, 0, &when, nullptr);
}

void wake(int eventFd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(eventFd, &one, sizeof one);
}

std::optional<QueuedPacket> outboundPacketOf(std::span<const std::uint8_t> bytes) {
    const auto headers = parsePacketHeaders(bytes);
    if (!headers) {
        return std::nullopt;
    }
    QueuedPacket packet;
    packet.key.tuple.protocol = headers->protocol;
    packet.key.tuple.local = headers->source;
    packet.key.tuple.localPort = headers->sourcePort;
    packet.key.tuple.remote = headers->destination;
    packet.key.tuple.remotePort = headers->destinationPort;
    return packet;
}

} // namespace

std::unique_ptr<KernelHost> KernelHost::start(std::shared_ptr<FilterHost> host, const Options& options,
                                              std::string& error) {
    std::vector<std::unique_ptr<PacketQueue>> queues;
    for (const int ipVersion : {4, 6}) {
        for (int users = 0; users < userClassCount; ++users) {
            queues.push_back(PacketQueue::open(outboundQueueNumber(static_cast<UserClass>(users), ipVersion), error));
        }
        queues.push_back(PacketQueue::open(inboundQueueNumber(ipVersion), error));
    }
    if (std::any_of(queues.begin(), queues.end(), [](const auto& queue) { return !queue; })) {
        return nullptr;
    }
    std::unique_ptr<KernelHost> kernel(new KernelHost(std::move(host), std::move(queues)));
    if (kernel->wakeFd < 0 || kernel->timerFd < 0 || kernel->retryFd < 0) {
        error = "cannot make the host's event descriptors";
        return nullptr;
    }
    if (!kernel->diagnostics.valid() || !kernel->conntrack.valid()) {
        error = "cannot open socket diagnostics or connection tracking";
        return nullptr;
    }
    kernel->dnsLog = DnsAnswerLog::open(dnsLogGroup, kernel->names, error);
    KernelHost* raw = kernel.get();
    kernel->decidedLog =
        PacketLog::open(decidedLogGroup, [raw](std::span<const std::uint8_t> packet) { raw->receiveDecided(packet); },
                        error);
    if (!kernel->dnsLog || !kernel->decidedLog) {
        return nullptr;
    }
    if (!KernelRules::install(options)) {
        error = "cannot install the filter rules";
        return nullptr;
    }
    // The rules make connection tracking start in this namespace; from now on it counts bytes.
    if (!ConntrackTable::enableAccounting()) {
        hostLog().error("Could not turn on connection accounting: flows will report no bytes");
    }
    std::string missing = "the network namespace has no cookie";
    if (const auto namespaceCookie = networkNamespaceCookie()) {
        kernel->senders = FlowSenders::attach(*namespaceCookie, missing);
    }
    if (!kernel->senders) {
        hostLog().log("Every new flow waits for the host, and senders are looked up through /proc: {}", missing);
    }
    kernel->processes.refresh();
    kernel->rulesGeneration = kernel->host->rulesGeneration();
    const int wakeDescriptor = kernel->wakeFd;
    kernel->host->setVerdictChangeObserver([wakeDescriptor] { wake(wakeDescriptor); });
    kernel->thread = std::thread([raw] { raw->run(); });
    kernel->guard = std::thread([raw] { raw->guardRules(); });
    hostLog().log("Kernel host is filtering (loopback {}, senders recorded {})",
                  options.filterLoopback ? "filtered" : "passes", kernel->senders ? "in the kernel" : "through /proc");
    return kernel;
}

KernelHost::KernelHost(std::shared_ptr<FilterHost> host, std::vector<std::unique_ptr<PacketQueue>> queues)
    : host(std::move(host)),
      wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timerFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      retryFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      queues(std::move(queues)) {}

KernelHost::~KernelHost() {
    host->setVerdictChangeObserver(nullptr);
    if (guard.joinable()) {
        {
            std::lock_guard lock(guardMutex);
            guardStopping = true;
        }
        guardWake.notify_all();
        guard.join();
    }
    if (thread.joinable()) {
        stopping = true;
        wake(wakeFd);
        thread.join();
        releaseHeldPackets();
        const auto& index = processes.statistics();
        const double flowCount = static_cast<double>(std::max<std::uint64_t>(costs.flows, 1));
        std::uint64_t unreadable = 0;
        for (const auto& queue : queues) {
            unreadable += queue->malformedCount();
        }
        const std::uint64_t answers = dnsLog->answerCount();
        const std::uint64_t ignoredAnswers = dnsLog->ignoredCount();
        const std::uint64_t decidedLost = decidedLog->lostCount();
        senders.reset();
        queues.clear();
        dnsLog.reset();
        decidedLog.reset();
        KernelRules::remove();
        hostLog().log("Kernel host stopped; its rules are removed. {} new flows ({} decided in the kernel, {} "
                      "identified by their sender, {} waited for it, {} unidentified, {} refused over their "
                      "user's share), {} decided in the kernel but closed before their copies were read, {} "
                      "copies lost from the decided log, {} unreadable packets, {} DNS answers ({} ignored); per flow: socket "
                      "{:.1f} us, owner {:.1f} us, tokens {:.1f} us, verdict {:.1f} us; sweeps {:.1f} ms in all; "
                      "holders: {} cached, {} recent, {} new-process, {} full scans, {} not found",
                      costs.flows, costs.decided, costs.identified, costs.waited, costs.unidentified,
                      costs.overShare, costs.closedUnseen, decidedLost, unreadable, answers, ignoredAnswers,
                      costs.socket / flowCount * 1e6,
                      costs.owner / flowCount * 1e6, costs.tokens / flowCount * 1e6,
                      costs.verdict / flowCount * 1e6, costs.sweeps * 1e3, index.hits, index.recentScans,
                      index.newProcessScans, index.fullScans, index.misses);
    }
    for (const int fd : {wakeFd, timerFd, retryFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void KernelHost::run() {
    std::vector<pollfd> fds;
    for (const auto& queue : queues) {
        fds.push_back({queue->fd(), POLLIN, 0});
    }
    const std::size_t first = fds.size();
    for (const int fd : {dnsLog->fd(), decidedLog->fd(), wakeFd, timerFd, retryFd}) {
        fds.push_back({fd, POLLIN, 0});
    }
    while (!stopping) {
        for (auto& fd : fds) {
            fd.revents = 0;
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            hostLog().error("The kernel host cannot wait for packets: {}", std::strerror(errno));
            break;
        }
        // DNS answers first: a connection to an answered address follows its answer closely.
        if (fds[first].revents & POLLIN) {
            dnsLog->receive();
        }
        if ((fds[first + 1].revents & POLLIN) && decidedLog->receive()) {
            hostLog().error("The host fell behind the connections decided in the kernel: {} of them so far get no "
                            "reports or byte counts",
                            decidedLog->lostCount());
        }
        for (std::size_t index = 0; index < queues.size(); ++index) {
            if (fds[index].revents & POLLIN) {
                PacketQueue& queue = *queues[index];
                queue.receive([this, &queue](const QueuedPacket& packet) {
                    receivePacket(queue, packet, dispatch::uptimeNow());
                });
            }
        }
        if (fds[first + 2].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wakeFd, &count, sizeof count);
            applyVerdictChanges();
        }
        if (fds[first + 3].revents & POLLIN) {
            std::uint64_t expirations = 0;
            [[maybe_unused]] const auto read = ::read(timerFd, &expirations, sizeof expirations);
            sweep();
        }
        if (fds[first + 4].revents & POLLIN) {
            std::uint64_t expirations = 0;
            [[maybe_unused]] const auto read = ::read(retryFd, &expirations, sizeof expirations);
            retryWaiting(dispatch::uptimeNow());
        }
        keepSweeping();
    }
}

void KernelHost::keepSweeping() {
    // With no flow and no refusal to remember a pass has nothing to do: the host then sleeps until a packet.
    const bool needed = !flows.empty() || !refusals.empty();
    if (needed == sweeping) {
        return;
    }
    sweeping = needed;
    itimerspec interval{};
    if (needed) {
        interval.it_interval.tv_nsec = static_cast<long>(sweepInterval * 1e9);
        interval.it_value = interval.it_interval;
    }
    ::timerfd_settime(timerFd, 0, &interval, nullptr);
}

KernelHost::Source KernelHost::sourceOf(const FlowKey& key) {
    const double start = dispatch::uptimeNow();
    Source source;
    const FlowTuple& tuple = key.tuple;
    std::uint64_t inode = 0;
    if (isEcho(tuple.protocol)) {
        // Ping sockets have no socket diagnostics: the kernel's record names them by their echo identifier.
        if (senders) {
            source.cookie = senders->pingSocket(tuple.local.family, tuple.protocol, tuple.localPort).value_or(0);
        }
    } else if (const auto socket = diagnostics.find(tuple)) {
        source.cookie = socket->cookie;
        inode = socket->inode;
    }
    const double found = dispatch::uptimeNow();
    costs.socket += found - start;
    if (!key.inbound && senders) {
        // The process that connected or sent, as the kernel saw it act. A socket that more than one process
        // sent on has no one sender: its flow is unidentified.
        const auto recorded = source.cookie != 0 ? senders->sendersOf(source.cookie) : std::nullopt;
        if (!recorded) {
            source.pending = true;
        } else if (recorded->shared) {
            source.sender.reset();
        } else if (isDatagram(tuple.protocol) && recorded->connected && recorded->sends == 0) {
            source.pending = true; // connected, but who sends is known only once a send returns
        } else {
            source.sender = recorded->sender;
        }
    } else if (inode != 0) {
        // Inbound, the process holding the socket that receives; without the kernel's records, outbound
        // too.
        source.holder = processes.ownerOf(inode);
    }
    costs.owner += dispatch::uptimeNow() - found;
    return source;
}

std::shared_ptr<SocketFlow> KernelHost::describe(const FlowKey& key, const Source& source) {
    const FlowTuple& tuple = key.tuple;
    auto flow = std::make_shared<SocketFlow>();
    flow->identifier = Uuid::random();
    flow->direction = key.inbound ? TrafficDirection::inbound : TrafficDirection::outbound;
    flow->socketProtocol = tuple.protocol == IPPROTO_TCP ? SocketProtocol::tcp : SocketProtocol::udp;
    flow->remoteEndpoint = HostEndpoint{tuple.remote.text(), std::to_string(tuple.remotePort)};
    flow->localEndpoint = HostEndpoint{tuple.local.text(), std::to_string(tuple.localPort)};
    flow->remoteHostname = names.nameFor(tuple.remote);
    const double start = dispatch::uptimeNow();
    SourceTokens tokens;
    if (source.sender) {
        tokens = sourceTokensOf(*source.sender);
    } else if (source.holder) {
        tokens = sourceTokensOf(*source.holder);
    }
    costs.tokens += dispatch::uptimeNow() - start;
    if (tokens.process) {
        ++costs.identified;
    } else {
        ++costs.unidentified;
    }
    flow->sourceAppAuditToken = std::move(tokens.application);
    flow->sourceProcessAuditToken = std::move(tokens.process);
    return flow;
}

bool KernelHost::overShare(const std::optional<std::uint32_t>& uid) const {
    const auto found = heldByUser.find(uid.value_or(UINT32_MAX));
    return found != heldByUser.end() && found->second >= userShare;
}

void KernelHost::noteHeld(const std::optional<std::uint32_t>& uid, int change) {
    const std::uint32_t user = uid.value_or(UINT32_MAX);
    std::size_t& count = heldByUser[user];
    count = change > 0 ? count + 1 : (count > 0 ? count - 1 : 0);
    if (count == 0) {
        heldByUser.erase(user);
    }
}

void KernelHost::refuse(PacketQueue& queue, std::uint32_t id, std::uint32_t mark, const FlowKey& key, double now) {
    queue.refuse(id, mark);
    rememberRefusal(key, now);
}

void KernelHost::receivePacket(PacketQueue& queue, const QueuedPacket& packet, double now) {
    if (const auto found = flows.find(packet.key); found != flows.end()) {
        // A retransmitted first packet: the flow already has its verdict, or its first packet is held.
        if (found->second.paused) {
            queue.drop(packet.id);
            return;
        }
        // Unless another socket has taken the flow's addresses and ports since: that one is a new flow.
        const auto socket = isEcho(packet.key.tuple.protocol) ? std::nullopt : diagnostics.find(packet.key.tuple);
        if (isEcho(packet.key.tuple.protocol) || (socket && socket->cookie == found->second.cookie)) {
            queue.accept(packet.id);
            return;
        }
        closeFlow(found);
    }
    if (std::any_of(waiting.begin(), waiting.end(),
                    [&](const WaitingPacket& held) { return held.packet.key == packet.key; })) {
        queue.drop(packet.id); // its first packet is held already
        return;
    }
    if (const auto refused = refusals.find(packet.key); refused != refusals.end()) {
        if (refused->second > now) {
            queue.refuse(packet.id, packet.mark);
            return;
        }
        refusals.erase(refused);
    }
    if (flows.size() >= flowCapacity || overShare(packet.uid)) {
        // Rather refuse than let a flood of connections through unseen, and one user's flood never takes the
        // room another user's first packets wait in.
        if (overflowed++ % 1024 == 0) {
            hostLog().error("The kernel host holds {} flows; a user's new flows are refused while it has {} "
                            "waiting",
                            flows.size(), userShare);
        }
        ++costs.overShare;
        refuse(queue, packet.id, packet.mark, packet.key, now);
        return;
    }
    const Source source = sourceOf(packet.key);
    if (source.pending) {
        ++costs.waited;
        const bool first = waiting.empty();
        waiting.push_back({packet, &queue, now});
        noteHeld(packet.uid, +1);
        if (first) {
            arm(retryFd, identificationRetry);
        }
        return;
    }
    judge(&queue, packet, source, now);
}

void KernelHost::retryWaiting(double now) {
    std::vector<WaitingPacket> still;
    for (WaitingPacket& held : std::exchange(waiting, {})) {
        Source source = sourceOf(held.packet.key);
        if (source.pending && now - held.since < identificationLimit) {
            still.push_back(std::move(held));
            continue;
        }
        noteHeld(held.packet.uid, -1);
        if (source.pending) {
            // No sender was recorded in time: the flow goes to the filter as unidentified.
            source = Source{};
        }
        judge(held.queue, held.packet, source, now);
    }
    // Flows judged meanwhile may have added packets of their own.
    still.insert(still.end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
    waiting = std::move(still);
    if (!waiting.empty()) {
        arm(retryFd, identificationRetry);
    }
}

void KernelHost::judge(PacketQueue* queue, const QueuedPacket& packet, const Source& source, double now) {
    const auto flow = describe(packet.key, source);
    const std::uint64_t generation = host->rulesGeneration();
    const double asked = dispatch::uptimeNow();
    const NewFlowVerdict verdict = host->newFlow(flow);
    costs.verdict += dispatch::uptimeNow() - asked;
    ++costs.flows;
    hostLog().debug("{} flow {} {}:{} {} {}:{} sent by {}: {}", toText(flow->socketProtocol), toText(flow->direction),
                    flow->localEndpoint->hostname, flow->localEndpoint->port, packet.key.inbound ? "<-" : "->",
                    flow->remoteEndpoint->hostname, flow->remoteEndpoint->port,
                    flow->sourceProcessAuditToken ? "a process" : "nobody known", toText(verdict.kind));

    TrackedFlow tracked;
    tracked.flow = flow;
    tracked.cookie = source.cookie;
    if (source.sender && flow->sourceProcessAuditToken) {
        tracked.sender = source.sender;
    }
    tracked.uid = packet.uid;
    tracked.generation = generation;
    tracked.since = now;
    tracked.queue = queue;
    tracked.heldPacket = packet.id;
    tracked.mark = packet.mark;
    if (verdict.kind == NewFlowVerdict::Kind::drop) {
        decideInKernel(tracked, false);
        if (queue != nullptr) {
            refuse(*queue, packet.id, packet.mark, packet.key, now);
            return;
        }
    }
    // A flow the kernel let through already is tracked whatever the verdict, so that a drop can end it.
    tracked.paused = verdict.kind == NewFlowVerdict::Kind::pause && queue != nullptr;
    if (tracked.paused) {
        noteHeld(packet.uid, +1);
    } else if (verdict.kind == NewFlowVerdict::Kind::allow) {
        decideInKernel(tracked, true);
        if (queue != nullptr) {
            queue->accept(packet.id);
        }
    }
    const auto [it, inserted] = flows.emplace(packet.key, std::move(tracked));
    if (!inserted) {
        return;
    }
    keysByFlow.emplace(flow->identifier, packet.key);
    if (queue == nullptr && verdict.kind == NewFlowVerdict::Kind::drop) {
        endFlow(it);
    }
}

// The first packet of a TCP connection the kernel let through for a known allowed process: the filter hears
// of it now, and a verdict that changed since ends it.
void KernelHost::receiveDecided(std::span<const std::uint8_t> bytes) {
    const auto packet = outboundPacketOf(bytes);
    if (!packet || flows.contains(packet->key) || flows.size() >= flowCapacity) {
        return;
    }
    const Source source = sourceOf(packet->key);
    if (source.pending) {
        // Its socket has closed already: the connection is over, and nothing says who made it any more. It
        // is not filed as unidentified traffic of no one's.
        ++costs.closedUnseen;
        return;
    }
    ++costs.decided;
    judge(nullptr, *packet, source, dispatch::uptimeNow());
}

void KernelHost::decideInKernel(const TrackedFlow& tracked, bool allow) {
    // Only a verdict made under the rules in force now, for a process the kernel itself named.
    if (senders && tracked.sender && tracked.generation == host->rulesGeneration() &&
        tracked.generation == rulesGeneration) {
        senders->decide(*tracked.sender, allow);
    }
}

void KernelHost::rememberRefusal(const FlowKey& key, double now) {
    if (refusals.size() >= refusalCapacity) {
        std::erase_if(refusals, [now](const auto& item) { return item.second <= now; });
    }
    if (refusals.size() < refusalCapacity) {
        refusals[key] = now + refusalMemory;
    }
}

void KernelHost::applyVerdictChanges() {
    if (const std::uint64_t generation = host->rulesGeneration(); generation != rulesGeneration) {
        // The kernel's decisions were the old rules'; every process is judged by the host again.
        rulesGeneration = generation;
        if (senders) {
            senders->forgetDecisions();
        }
    }
    for (const VerdictChange& change : host->takeEvents()) {
        const auto key = keysByFlow.find(change.flow);
        if (key == keysByFlow.end()) {
            continue;
        }
        const auto it = flows.find(key->second);
        if (it == flows.end()) {
            keysByFlow.erase(key);
            continue;
        }
        TrackedFlow& tracked = it->second;
        if (change.kind == VerdictChange::Kind::resume && tracked.paused) {
            noteHeld(tracked.uid, -1);
            decideInKernel(tracked, !change.drop);
            if (change.drop) {
                refuse(*tracked.queue, tracked.heldPacket, tracked.mark, it->first, dispatch::uptimeNow());
                forget(it);
            } else {
                tracked.paused = false;
                tracked.queue->accept(tracked.heldPacket);
            }
        } else if (change.drop && !tracked.paused) {
            endFlow(it);
        }
    }
}

// A drop of an open flow: its socket is destroyed, so that its owner learns at once (and the other end from
// its reset), and its connection is marked, so that whatever is still under way either way is dropped by the
// rules. The filter host has closed the flow already.
void KernelHost::endFlow(Flows::iterator it) {
    const FlowKey& key = it->first;
    // The socket first: its reset tells the other end, before the mark silences the connection. Only the
    // connection's own socket, as it is now: an inbound flow's first packet found the listener, which serves
    // other connections, and a datagram socket may carry other flows.
    if (key.tuple.protocol == IPPROTO_TCP) {
        if (const auto socket = diagnostics.find(key.tuple); socket && socket->state != TCP_LISTEN) {
            diagnostics.destroy(key.tuple, socket->cookie);
        }
    }
    if (!conntrack.markEnded(originalOf(key))) {
        hostLog().debug("No connection to mark for an ended flow");
    }
    forget(it);
}

// A flow whose connection has ended: its flow-closed report, with its last counts. A datagram flow's
// connection outlives its socket; it goes with the flow, so that a later socket on the same addresses and
// ports is judged as a new flow instead of riding on the old connection.
void KernelHost::closeFlow(Flows::iterator it) {
    const TrackedFlow& tracked = it->second;
    host->report(tracked.flow->identifier, ReportEvent::flowClosed, tracked.bytesIn, tracked.bytesOut);
    if (isDatagram(it->first.tuple.protocol)) {
        conntrack.forget(originalOf(it->first));
    }
    forget(it);
}

void KernelHost::forget(Flows::iterator it) {
    keysByFlow.erase(it->second.flow->identifier);
    flows.erase(it);
}

void KernelHost::sweep() {
    const double now = dispatch::uptimeNow();
    struct Charge {
        double& total;
        double start;
        ~Charge() { total += dispatch::uptimeNow() - start; }
    } charge{costs.sweeps, now};
    std::erase_if(refusals, [now](const auto& item) { return item.second <= now; });
    // A held packet outlives the pause limit only if the filter host stopped meanwhile; it then passes no
    // further than a drop.
    for (auto it = flows.begin(); it != flows.end();) {
        if (it->second.paused && now - it->second.since > FilterHost::pauseLimit + 2) {
            it->second.queue->drop(it->second.heldPacket);
            noteHeld(it->second.uid, -1);
            keysByFlow.erase(it->second.flow->identifier);
            it = flows.erase(it);
        } else {
            ++it;
        }
    }
    if (flows.empty()) {
        return;
    }

    const std::uint64_t pass = ++passes;
    const auto visit = [&](const ConntrackEntry& entry) {
        for (const bool inbound : {false, true}) {
            const FlowKey key{inbound ? reversed(entry.original) : entry.original, inbound};
            const auto found = flows.find(key);
            if (found == flows.end() || found->second.paused) {
                continue;
            }
            TrackedFlow& tracked = found->second;
            tracked.seen = true;
            tracked.pass = pass;
            const std::int64_t sent = saturated(inbound ? entry.replyBytes : entry.originalBytes);
            const std::int64_t received = saturated(inbound ? entry.originalBytes : entry.replyBytes);
            tracked.bytesIn = std::max(tracked.bytesIn, received);
            tracked.bytesOut = std::max(tracked.bytesOut, sent);
            if (entry.tcpState && (*entry.tcpState == tcpTimeWait || *entry.tcpState == tcpClose)) {
                tracked.ended = true;
            }
        }
    };
    bool read = true;
    if (flows.size() <= lookupLimit) {
        for (const auto& [key, tracked] : flows) {
            if (!tracked.paused && !conntrack.find(originalOf(key), visit)) {
                read = false;
                break;
            }
        }
    } else {
        read = conntrack.dump(visit);
    }
    if (!read) {
        return; // nothing is concluded from a failed pass
    }

    for (auto it = flows.begin(); it != flows.end();) {
        TrackedFlow& tracked = it->second;
        if (tracked.paused) {
            ++it;
            continue;
        }
        // Gone from the table after having been there, never there long after its first packet, or (UDP,
        // whose entries outlive their sockets by half a minute) its socket closed.
        const std::uint8_t protocol = it->first.tuple.protocol;
        if (tracked.seen && tracked.pass != pass) {
            tracked.ended = true;
        } else if (!tracked.seen && now - tracked.since > unseenLimit) {
            tracked.ended = true;
        } else if (tracked.seen && isDatagram(protocol) && !isEcho(protocol) && !diagnostics.find(it->first.tuple)) {
            tracked.ended = true;
        }
        const Uuid identifier = tracked.flow->identifier;
        if (tracked.ended) {
            const auto next = std::next(it);
            closeFlow(it);
            it = next;
            continue;
        }
        if (tracked.bytesIn > tracked.reportedIn || tracked.bytesOut > tracked.reportedOut) {
            tracked.reportedIn = tracked.bytesIn;
            tracked.reportedOut = tracked.bytesOut;
            host->report(identifier, ReportEvent::statistics, tracked.bytesIn, tracked.bytesOut);
        }
        ++it;
    }
}

void KernelHost::releaseHeldPackets() {
    // The filter no longer runs: what it held passes, as traffic does while no filter runs.
    for (const auto& [key, tracked] : flows) {
        if (tracked.paused) {
            tracked.queue->accept(tracked.heldPacket);
        }
    }
    for (const WaitingPacket& held : waiting) {
        held.queue->accept(held.packet.id);
    }
    waiting.clear();
    heldByUser.clear();
    flows.clear();
    keysByFlow.clear();
}

void KernelHost::guardRules() {
    // The rules are listed (tens of milliseconds of the rule tools) only when the rule set has changed since
    // they were last found in place; asking its generation costs microseconds.
    RulesetGeneration generation;
    std::optional<std::uint32_t> checked = generation.current(); // the rules were installed in place just now
    std::unique_lock lock(guardMutex);
    while (!guardWake.wait_for(lock, std::chrono::duration<double>(guardInterval), [this] { return guardStopping; })) {
        lock.unlock();
        const auto now = generation.current();
        if (!now || now != checked) {
            // Putting a jump back changes the generation again: the next round lists once more, and finds
            // everything in place.
            checked = KernelRules::keepFirst() ? now : std::nullopt;
        }
        lock.lock();
    }
}

} // namespace halvern::netfilter::kernel
