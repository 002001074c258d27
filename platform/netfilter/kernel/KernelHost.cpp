#include "platform/netfilter/kernel/KernelHost.h"

#include "platform/dispatch/Clock.h"
#include "platform/log/Logger.h"
#include "platform/netfilter/kernel/SourceTokens.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <csignal>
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

} // namespace

std::unique_ptr<KernelHost> KernelHost::start(std::shared_ptr<FilterHost> host, const Options& options,
                                              std::string& error) {
    auto queue = PacketQueue::open(flowQueueNumber, error);
    if (!queue) {
        return nullptr;
    }
    std::unique_ptr<KernelHost> kernel(new KernelHost(std::move(host), std::move(queue)));
    if (kernel->wakeFd < 0 || kernel->timerFd < 0) {
        error = "cannot make the host's event descriptors";
        return nullptr;
    }
    if (!kernel->diagnostics.valid() || !kernel->conntrack.valid()) {
        error = "cannot open socket diagnostics or connection tracking";
        return nullptr;
    }
    kernel->dnsLog = DnsAnswerLog::open(dnsLogGroup, kernel->names, error);
    if (!kernel->dnsLog) {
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
    std::string missing;
    kernel->creators = SocketCreators::attach(missing);
    if (!kernel->creators) {
        hostLog().log("Socket owners are looked up through /proc: {}", missing);
    }
    kernel->processes.refresh();
    const int wake = kernel->wakeFd;
    kernel->host->setVerdictChangeObserver([wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
    });
    itimerspec interval{};
    interval.it_interval.tv_nsec = static_cast<long>(sweepInterval * 1e9);
    interval.it_value = interval.it_interval;
    ::timerfd_settime(kernel->timerFd, 0, &interval, nullptr);
    kernel->thread = std::thread([raw = kernel.get()] { raw->run(); });
    hostLog().log("Kernel host is filtering (loopback {})", options.filterLoopback ? "filtered" : "passes");
    return kernel;
}

KernelHost::KernelHost(std::shared_ptr<FilterHost> host, std::unique_ptr<PacketQueue> queue)
    : host(std::move(host)),
      wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timerFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      queue(std::move(queue)) {}

KernelHost::~KernelHost() {
    host->setVerdictChangeObserver(nullptr);
    if (thread.joinable()) {
        stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
        thread.join();
        releaseHeldPackets();
        const auto& index = processes.statistics();
        const double flowCount = static_cast<double>(std::max<std::uint64_t>(costs.flows, 1));
        const std::uint64_t unreadable = queue->malformedCount();
        const std::uint64_t answers = dnsLog->answerCount();
        queue.reset();
        dnsLog.reset();
        KernelRules::remove();
        hostLog().log("Kernel host stopped; its rules are removed. {} new flows, {} unreadable packets, {} DNS "
                      "answers; per flow: socket {:.1f} us, owner {:.1f} us, tokens {:.1f} us, verdict {:.1f} us; "
                      "sweeps {:.1f} ms in all; owners: {} by their creator, {} cached, {} recent, {} new-process, "
                      "{} full scans, {} not found",
                      costs.flows, unreadable, answers, costs.socket / flowCount * 1e6,
                      costs.owner / flowCount * 1e6, costs.tokens / flowCount * 1e6,
                      costs.verdict / flowCount * 1e6, costs.sweeps * 1e3, costs.byCreator, index.hits, index.recentScans,
                      index.newProcessScans, index.fullScans, index.misses);
    }
    if (wakeFd >= 0) {
        ::close(wakeFd);
    }
    if (timerFd >= 0) {
        ::close(timerFd);
    }
}

void KernelHost::run() {
    const auto onPacket = [this](const QueuedPacket& packet) { receivePacket(packet); };
    while (!stopping) {
        pollfd fds[4] = {{queue->fd(), POLLIN, 0}, {dnsLog->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0},
                         {timerFd, POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0 && errno != EINTR) {
            hostLog().error("The kernel host cannot wait for packets: {}", std::strerror(errno));
            break;
        }
        // DNS answers first: a connection to an answered address follows its answer closely.
        if (fds[1].revents & POLLIN) {
            dnsLog->receive();
        }
        if (fds[0].revents & POLLIN) {
            queue->receive(onPacket);
        }
        if (fds[2].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wakeFd, &count, sizeof count);
            applyVerdictChanges();
        }
        if (fds[3].revents & POLLIN) {
            std::uint64_t expirations = 0;
            [[maybe_unused]] const auto read = ::read(timerFd, &expirations, sizeof expirations);
            sweep();
        }
    }
}

std::shared_ptr<SocketFlow> KernelHost::describe(const QueuedPacket& packet, std::uint64_t& cookie) {
    const FlowTuple& tuple = packet.key.tuple;
    auto flow = std::make_shared<SocketFlow>();
    flow->identifier = Uuid::random();
    flow->direction = packet.key.inbound ? TrafficDirection::inbound : TrafficDirection::outbound;
    flow->socketProtocol = tuple.protocol == IPPROTO_UDP ? SocketProtocol::udp : SocketProtocol::tcp;
    flow->remoteEndpoint = HostEndpoint{tuple.remote.text(), std::to_string(tuple.remotePort)};
    flow->localEndpoint = HostEndpoint{tuple.local.text(), std::to_string(tuple.localPort)};
    flow->remoteHostname = names.nameFor(tuple.remote);
    // The owner: the socket by its addresses, the process by the socket. A flow whose process has gone (or
    // whose socket is the kernel's) carries no token and counts as unidentified.
    double start = dispatch::uptimeNow();
    const auto charge = [&start](double& total) {
        const double now = dispatch::uptimeNow();
        total += now - start;
        start = now;
    };
    const auto socket = diagnostics.find(tuple);
    charge(costs.socket);
    cookie = socket ? socket->cookie : 0;
    if (socket && socket->inode != 0) {
        // The process that made the socket, while it lives; else whichever process holds it now.
        std::optional<pid_t> pid = creators ? creators->creatorOf(socket->cookie) : std::nullopt;
        if (pid && (::kill(*pid, 0) == 0 || errno == EPERM)) {
            ++costs.byCreator;
        } else {
            pid = processes.ownerOf(socket->inode);
        }
        charge(costs.owner);
        if (pid) {
            SourceTokens tokens = sourceTokensOf(*pid);
            flow->sourceAppAuditToken = std::move(tokens.application);
            flow->sourceProcessAuditToken = std::move(tokens.process);
            charge(costs.tokens);
        }
    }
    return flow;
}

void KernelHost::receivePacket(const QueuedPacket& packet) {
    const double now = dispatch::uptimeNow();
    if (const auto found = flows.find(packet.key); found != flows.end()) {
        // A retransmitted first packet: the flow already has its verdict, or its first packet is held.
        if (found->second.paused) {
            queue->drop(packet.id);
            return;
        }
        // Unless another socket has taken the flow's addresses and ports since: that one is a new flow.
        const auto socket = diagnostics.find(packet.key.tuple);
        if (socket && socket->cookie == found->second.cookie) {
            queue->accept(packet.id);
            return;
        }
        closeFlow(found);
    }
    if (const auto refused = refusals.find(packet.key); refused != refusals.end()) {
        if (refused->second > now) {
            queue->refuse(packet.id);
            return;
        }
        refusals.erase(refused);
    }
    if (flows.size() >= flowCapacity) {
        // Rather refuse than let a flood of connections through unseen.
        if (overflowed++ % 1024 == 0) {
            hostLog().error("The kernel host holds {} flows; new flows are refused", flows.size());
        }
        queue->refuse(packet.id);
        return;
    }

    std::uint64_t cookie = 0;
    const auto flow = describe(packet, cookie);
    const double asked = dispatch::uptimeNow();
    const NewFlowVerdict verdict = host->newFlow(flow);
    costs.verdict += dispatch::uptimeNow() - asked;
    ++costs.flows;
    hostLog().debug("{} flow {} {}:{} {} {}:{} owned by {}: {}", toText(flow->socketProtocol), toText(flow->direction),
                    flow->localEndpoint->hostname, flow->localEndpoint->port,
                    packet.key.inbound ? "<-" : "->", flow->remoteEndpoint->hostname, flow->remoteEndpoint->port,
                    flow->sourceProcessAuditToken ? "a process" : "nobody", toText(verdict.kind));
    switch (verdict.kind) {
    case NewFlowVerdict::Kind::drop:
        queue->refuse(packet.id);
        rememberRefusal(packet.key, now);
        return;
    case NewFlowVerdict::Kind::pause:
    case NewFlowVerdict::Kind::allow: {
        TrackedFlow tracked;
        tracked.flow = flow;
        tracked.cookie = cookie;
        tracked.since = now;
        tracked.paused = verdict.kind == NewFlowVerdict::Kind::pause;
        tracked.heldPacket = packet.id;
        flows.emplace(packet.key, std::move(tracked));
        keysByFlow.emplace(flow->identifier, packet.key);
        if (verdict.kind == NewFlowVerdict::Kind::allow) {
            queue->accept(packet.id);
        }
        return;
    }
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
            if (change.drop) {
                queue->refuse(tracked.heldPacket);
                rememberRefusal(it->first, dispatch::uptimeNow());
                forget(it);
            } else {
                tracked.paused = false;
                queue->accept(tracked.heldPacket);
            }
        } else if (change.kind == VerdictChange::Kind::update && change.drop && !tracked.paused) {
            endFlow(it);
        }
    }
}

// A drop of an open flow: its socket is destroyed, so that its owner learns at once (and the other end from
// its reset), and its connection is marked, so that whatever is still under way either way is dropped by the
// rules. The filter host has
// closed the flow already.
void KernelHost::endFlow(Flows::iterator it) {
    const FlowKey& key = it->first;
    // The socket first: its reset tells the other end, before the mark silences the connection.
    diagnostics.destroy(key.tuple);
    if (!conntrack.markEnded(originalOf(key))) {
        hostLog().debug("No connection to mark for an ended flow");
    }
    forget(it);
}

// A flow whose connection has ended: its flow-closed report, with its last counts. A UDP flow's connection
// outlives its socket; it goes with the flow, so that a later socket on the same addresses and ports is
// judged as a new flow instead of riding on the old connection.
void KernelHost::closeFlow(Flows::iterator it) {
    const TrackedFlow& tracked = it->second;
    host->report(tracked.flow->identifier, ReportEvent::flowClosed, tracked.bytesIn, tracked.bytesOut);
    if (it->first.tuple.protocol == IPPROTO_UDP) {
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
            queue->drop(it->second.heldPacket);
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
        if (tracked.seen && tracked.pass != pass) {
            tracked.ended = true;
        } else if (!tracked.seen && now - tracked.since > unseenLimit) {
            tracked.ended = true;
        } else if (tracked.seen && it->first.tuple.protocol == IPPROTO_UDP && !diagnostics.find(it->first.tuple)) {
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
            queue->accept(tracked.heldPacket);
        }
    }
    flows.clear();
    keysByFlow.clear();
}

} // namespace halvern::netfilter::kernel
