// The judgement of first packets without a kernel: the sockets, the kernel's sender records, the processes'
// tokens and connection tracking are played by the test, and a filter host runs a provider that blocks what
// the test says, with a rule in force (a flow nobody is known to have sent is refused).
#include "platform/netfilter/kernel/FlowJudge.h"

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace halvern::netfilter::kernel {
namespace {

IpAddress address(const char* text) {
    IpAddress result;
    result.family = AF_INET;
    ::inet_pton(AF_INET, text, result.bytes.data());
    return result;
}

FlowKey flowKey(std::uint8_t protocol, std::uint16_t localPort, std::uint16_t remotePort, bool inbound = false) {
    FlowKey key;
    key.tuple.protocol = protocol;
    key.tuple.local = address("10.0.0.1");
    key.tuple.remote = address("93.184.216.34");
    key.tuple.localPort = localPort;
    key.tuple.remotePort = remotePort;
    key.inbound = inbound;
    return key;
}

const FlowKey lookup = flowKey(IPPROTO_UDP, 40000, 53);
const FlowKey connection = flowKey(IPPROTO_TCP, 40001, 443);
const FlowKey echo = flowKey(IPPROTO_ICMP, 7, 0);
const FlowKey sctp = flowKey(IPPROTO_SCTP, 40002, 2905);
const FlowKey served = flowKey(IPPROTO_TCP, 8080, 50000, true);
const FlowKey received = flowKey(IPPROTO_UDP, 5353, 50000, true);

// What became of a packet: "" while it waits.
class RecordingQueue : public PacketVerdicts {
public:
    bool accept(std::uint32_t id) override { return note(id, "accept"); }
    bool drop(std::uint32_t id) override { return note(id, "drop"); }
    bool refuse(std::uint32_t id, std::uint32_t mark) override {
        marks[id] = mark;
        return note(id, "refuse");
    }
    std::string verdictOf(std::uint32_t id) const {
        const auto found = verdicts.find(id);
        return found == verdicts.end() ? "" : found->second;
    }
    bool taking = true; // false: the kernel takes no verdict
    std::map<std::uint32_t, std::uint32_t> marks;

private:
    bool note(std::uint32_t id, const char* verdict) {
        verdicts[id] = verdict;
        return taking;
    }
    std::map<std::uint32_t, std::string> verdicts;
};

// Sockets by local port, each of its family: as the kernel looks them up, an IPv4 flow's socket is an AF_INET
// one or a dual-stack AF_INET6 one, an IPv6 flow's an AF_INET6 one. A socket bound to one local address is
// found for that address only, before any bound to every address; of sockets that share an address and port
// (SO_REUSEADDR) the kernel names one, the last bound: the test says which.
class FakeSockets : public SocketLookup {
public:
    std::optional<SocketFacts> find(const FlowTuple& tuple, std::uint32_t) override {
        if (const auto bound = at.find({tuple.local.text(), tuple.localPort}); bound != at.end()) {
            return bound->second;
        }
        const auto found = open.find(tuple.localPort);
        if (found == open.end()) {
            return std::nullopt;
        }
        const auto family = families.find(tuple.localPort);
        const int socketFamily = family == families.end() ? tuple.local.family : family->second;
        return socketFamily == AF_INET6 || tuple.local.family == AF_INET ? std::optional(found->second) : std::nullopt;
    }
    std::optional<SocketFacts> soleListener(const FlowTuple&) override { return std::nullopt; }
    std::optional<SocketFacts> solePortSocket(const FlowTuple& tuple) override {
        const auto found = portOnly.find(tuple.localPort);
        return found == portOnly.end() ? std::nullopt : std::optional(found->second);
    }
    bool destroy(const FlowTuple& tuple, std::uint64_t cookie) override {
        destroyed.insert(cookie);
        at.erase({tuple.local.text(), tuple.localPort});
        open.erase(tuple.localPort);
        return true;
    }
    std::map<std::uint16_t, SocketFacts> open; // by local port, bound to every address
    std::map<std::pair<std::string, std::uint16_t>, SocketFacts> at; // by local address and port
    std::map<std::uint16_t, int> families;     // of the open sockets where it is not their flows' own
    // The port's one socket, which the lookup by addresses does not find (connected elsewhere, bound to
    // another address).
    std::map<std::uint16_t, SocketFacts> portOnly;
    std::set<std::uint64_t> destroyed;
};

using PortKey = std::pair<int, int>; // a socket_port: protocol, port

class FakeSenders : public SenderRecords {
public:
    std::optional<SocketSenders> sendersOf(std::uint64_t cookie) override {
        ++lookups;
        const auto found = sockets.find(cookie);
        return found == sockets.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::uint64_t> pingSocket(const socket_port& identifier) override {
        ++lookups;
        const auto found = pings.find({identifier.protocol, identifier.port});
        return found == pings.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<ReleasedSocket> released(const socket_port& port) override {
        ++lookups;
        const auto found = closed.find({port.protocol, port.port});
        return found == closed.end() ? std::nullopt : std::optional(found->second);
    }
    void awaitSend(std::uint64_t cookie) override { awaited.insert(cookie); }
    void stopAwaiting(std::uint64_t cookie) override { awaited.erase(cookie); }
    // Bindings are kept as the kernel keeps them, under bindingKeyOf.
    bool bindFlow(const FlowTuple& flow, std::uint64_t cookie) override {
        bindings[bindingKeyOf(flow)] = cookie;
        return true;
    }
    void sealFlow(const FlowTuple& flow) override {
        if (const auto found = bindings.find(bindingKeyOf(flow)); found != bindings.end()) {
            found->second = 0;
        }
    }
    void releaseFlow(const FlowTuple& flow) override { bindings.erase(bindingKeyOf(flow)); }
    // The socket the flow is bound to (0: sealed); nothing when it is not bound.
    std::optional<std::uint64_t> boundTo(const FlowKey& flow) const {
        const auto found = bindings.find(bindingKeyOf(flow.tuple));
        return found == bindings.end() ? std::nullopt : std::optional(found->second);
    }
    // The egress check on a packet of `flow` (local end first) that socket `cookie` of `process` sends: whether it
    // leaves. One of a flow bound to another socket is told of, with the flow as its key names it.
    struct Egress {
        bool left = false;
        std::optional<FlowTuple> noticed;
    };
    Egress egress(const FlowTuple& flow, std::uint64_t cookie, pid_t process) const {
        const auto found = bindings.find(bindingKeyOf(flow));
        if (found == bindings.end() || found->second == cookie) {
            return {true, std::nullopt};
        }
        if (found->second == 0) {
            return {false, std::nullopt}; // an ended flow's
        }
        const auto decided = decisions.find(process);
        return {decided != decisions.end() && decided->second, flowOf(found->first)};
    }
    bool decide(const SenderProcess& process, bool allow, std::span<const std::uint8_t>) override {
        decisions[process.pid] = allow;
        return true;
    }
    bool forgetDecisions() override {
        decisions.clear();
        ++forgotten;
        return true;
    }
    std::optional<FlowSend> takeSend(const FlowTuple& flow) override {
        const auto found = sends.find(bindingKeyOf(flow));
        if (found == sends.end()) {
            return std::nullopt;
        }
        const FlowSend send = found->second;
        sends.erase(found);
        return send;
    }
    bool removeStaleSends(std::size_t) override { return true; }
    // The kernel records a packet of the flow (local end first) as it leaves, before it reaches the flow
    // queue.
    void send(const FlowTuple& flow, std::uint64_t cookie, const SenderProcess& sender) {
        const flow_key key = bindingKeyOf(flow);
        if (const auto found = sends.find(key); found != sends.end()) {
            found->second.shared = found->second.shared || found->second.cookie != cookie ||
                                   found->second.sender.pid != sender.pid;
            return;
        }
        FlowSend made;
        made.sender = sender;
        made.cookie = cookie;
        sends[key] = made;
    }
    std::map<std::uint64_t, SocketSenders> sockets;
    // Filed as the programs file them, by what the sockets' packets show (socket_port_of), whatever the family.
    std::map<PortKey, std::uint64_t> pings;
    std::map<PortKey, ReleasedSocket> closed;
    std::set<std::uint64_t> awaited;
    struct BindingKeyLess {
        bool operator()(const flow_key& a, const flow_key& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
    };
    std::map<flow_key, std::uint64_t, BindingKeyLess> bindings; // the flows' sockets; 0: sealed
    std::map<flow_key, FlowSend, BindingKeyLess> sends;         // the records of flows' sends not taken yet
    int lookups = 0;
    std::map<pid_t, bool> decisions;
    int forgotten = 0;
};

// Sockets held by one process (`holders`) or by several programs (`shared`: one process of each); each process
// runs a program of its own. A socket's record only grows, as the kernel's does: a program that lets go of it
// stays on it.
class FakeHolders : public SocketHolders {
public:
    std::optional<pid_t> ownerOf(std::uint64_t inode) override {
        const auto found = holders.find(inode);
        return found == holders.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<HolderRecord> recordOf(const SocketFacts& socket) override {
        if (untold) {
            return std::nullopt;
        }
        return recordFor(socket.inode);
    }
    bool grownPast(std::uint64_t inode, std::uint64_t version) override {
        ++listings;
        return recordFor(inode).version > version;
    }
    // The socket's record, with every program holding it now added.
    const HolderRecord& recordFor(std::uint64_t inode) {
        HolderRecord& record = records[inode];
        if (const auto several = shared.find(inode); several != shared.end()) {
            for (const pid_t pid : several->second) {
                record.add(holder(pid));
            }
        } else if (const auto owner = ownerOf(inode)) {
            record.add(holder(*owner));
        }
        return record;
    }
    static RecordedHolder holder(pid_t pid) {
        return RecordedHolder{{2049, static_cast<std::uint64_t>(pid)}, 1000, pid, 0};
    }
    std::map<std::uint64_t, pid_t> holders;
    std::map<std::uint64_t, std::vector<pid_t>> shared;
    std::map<std::uint64_t, HolderRecord> records;
    bool untold = false; // a socket's record cannot be told yet
    int listings = 0;    // looks at records by the passes over open flows
};

// The delivery programs: the sockets cleared, by cookie, with the version of their records judged.
class FakeDelivery : public DeliveryGate {
public:
    bool clear(std::uint64_t cookie, std::uint64_t version) override {
        cleared[cookie] = version;
        return true;
    }
    void forget(std::uint64_t cookie) override { cleared.erase(cookie); }
    bool steer(std::uint64_t cookie) override {
        steered.insert(cookie);
        return true;
    }
    std::optional<HolderRecord> recordOf(std::uint64_t) override { return std::nullopt; }
    std::map<std::uint64_t, std::uint64_t> cleared;
    std::set<std::uint64_t> steered;
};

// A process's token is its pid in its first four bytes; processes that have gone have none.
class FakeTokens : public ProcessTokens {
public:
    SourceTokens tokensOf(const SenderProcess& sender) override { return tokensOf(sender.pid); }
    SourceTokens tokensOf(pid_t pid, const std::optional<files::FileIdentity>& = std::nullopt) override {
        if (gone.contains(pid)) {
            return {};
        }
        std::vector<std::uint8_t> token(32, 0);
        std::memcpy(token.data(), &pid, sizeof pid);
        return {token, token, std::nullopt};
    }
    std::set<pid_t> gone;
};

class FakeConnections : public ConnectionTable {
public:
    bool find(const FlowTuple& original, const Visitor& visitor) override {
        for (const auto& entry : entries) {
            if (entry.original == original) {
                visitor(entry);
            }
        }
        return true;
    }
    bool markEnded(const FlowTuple& original) override {
        ended.push_back(original);
        return true;
    }
    bool markReceiverJudged(const FlowTuple& original) override {
        receiverJudged.push_back(original);
        return true;
    }
    bool forget(const FlowTuple& original) override {
        forgotten.push_back(original);
        return true;
    }
    std::vector<ConntrackEntry> entries;
    std::vector<FlowTuple> ended;
    std::vector<FlowTuple> receiverJudged;
    std::vector<FlowTuple> forgotten;
};

// With a rule in force: a flow whose process is unknown is refused, the processes in `blocked` are refused,
// those in `paused` wait for the test's resume, everything else passes.
class RuleProvider : public FilterDataProvider {
public:
    void startFilter(ErrorCompletion completion) override {
        FilterSettings settings;
        settings.defaultAction = FilterAction::filterData;
        applySettings(settings, std::move(completion));
    }
    void stopFilter(StopReason, std::function<void()> completion) override { completion(); }
    NewFlowVerdict handleNewFlow(const FlowRef& flow) override {
        const auto* socket = asSocketFlow(flow);
        const auto pid = pidOf(*flow);
        judged.push_back({pid, socket->remoteHostname});
        flows.push_back(flow);
        NewFlowVerdict verdict = !pid || blocked.contains(*pid) ? NewFlowVerdict::dropVerdict()
                                 : paused.contains(*pid)         ? NewFlowVerdict::pauseVerdict()
                                                                 : NewFlowVerdict::allowVerdict();
        verdict.setShouldReport(true);
        return verdict;
    }
    void handleReport(const Report& report) override {
        if (report.event == ReportEvent::flowClosed) {
            std::lock_guard lock(reportMutex);
            closed.push_back({report.bytesInboundCount, report.bytesOutboundCount});
            closedFlows.insert(report.flow->identifier);
        }
    }
    bool wasClosed(const FlowRef& flow) {
        std::lock_guard lock(reportMutex);
        return closedFlows.contains(flow->identifier);
    }
    // The counts of each flow-closed report, in, out.
    std::vector<std::pair<std::int64_t, std::int64_t>> closedCounts() {
        std::lock_guard lock(reportMutex);
        return closed;
    }
    static std::optional<pid_t> pidOf(const Flow& flow) {
        if (!flow.sourceProcessAuditToken) {
            return std::nullopt;
        }
        pid_t pid = 0;
        std::memcpy(&pid, flow.sourceProcessAuditToken->data(), sizeof pid);
        return pid;
    }
    struct Judged {
        std::optional<pid_t> pid; // nothing: unidentified
        std::optional<std::string> hostname;
    };
    std::vector<Judged> judged;
    std::vector<FlowRef> flows;
    std::set<pid_t> blocked{666};
    std::set<pid_t> paused;

private:
    std::mutex reportMutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> closed; // behind reportMutex
    std::unordered_set<Uuid> closedFlows;                      // behind reportMutex
};

SenderProcess process(pid_t pid, std::uint32_t uid = 1000) {
    SenderProcess sender;
    sender.pid = pid;
    sender.tid = pid;
    sender.uid = uid;
    sender.startTime = 1;
    sender.exeDevice = 2049;
    sender.exeInode = 99;
    return sender;
}

SocketSenders sentBy(pid_t pid, bool connected = false, std::uint64_t sends = 1) {
    SocketSenders senders;
    senders.sender = process(pid);
    senders.connected = connected;
    senders.hooked = true;
    senders.sends = sends;
    return senders;
}

SocketFacts socketFacts(std::uint64_t cookie, std::uint64_t inode = 0, std::uint8_t state = TCP_ESTABLISHED) {
    SocketFacts facts;
    facts.cookie = cookie;
    facts.inode = inode;
    facts.uid = 1000;
    facts.state = state;
    return facts;
}

struct World {
    // `gate`: with the delivery programs.
    explicit World(bool programs = true, FlowJudge::Limits limits = {}, bool gate = false) {
        host->startFilter();
        judge = std::make_unique<FlowJudge>(host,
                                            FlowJudge::Kernel{sockets, programs ? &senders : nullptr, holders,
                                                              tokens, connections, names,
                                                              gate ? &delivery : nullptr},
                                            limits);
    }

    // A process's socket, as a packet's sender.
    struct Sender {
        std::uint64_t socket = 0;
        pid_t process = 0;
        std::uint32_t uid = 1000;
    };
    // A packet from the flow queue; with its sender, an outbound one the queue lets go then meets the egress check.
    std::uint32_t interface = 0; // the packets' interface
    void packet(std::uint32_t id, const FlowKey& key, std::optional<std::uint32_t> uid = 1000,
                std::optional<Sender> from = std::nullopt) {
        QueuedPacket queued;
        queued.id = id;
        queued.key = key;
        queued.uid = uid;
        queued.mark = 0x8000000f; // another tool's bits
        queued.interface = interface;
        judge->receive(queue, queued, now);
        if (from && !key.inbound && queue.verdictOf(id) == "accept" && !leaves(key, *from)) {
            stopped.insert(id);
        }
    }
    // A packet of the flow that the sender's socket sends on its connection (which is not queued again), as it
    // meets the egress check: whether it leaves. The kernel tells the judge of one it stopped, or let go as a
    // process's it decided, from another socket than the flow's.
    bool leaves(const FlowKey& key, const Sender& from) {
        const auto egress = senders.egress(key.tuple, from.socket, from.process);
        if (egress.noticed) {
            judge->otherSocketSent(*egress.noticed, from.socket, from.uid, now);
        }
        return egress.left;
    }
    // Whether a queued packet left: let go by the queue and not stopped as it left.
    bool left(std::uint32_t id) const { return queue.verdictOf(id) == "accept" && !stopped.contains(id); }
    void later(double seconds) {
        now += seconds;
        judge->judgeOverdue(now);
    }
    void recorded(std::uint64_t cookie, std::optional<socket_port> ping = std::nullopt) {
        judge->sendRecorded(cookie, ping, false, now);
    }
    void closed(std::uint64_t cookie) { judge->sendRecorded(cookie, std::nullopt, true, now); }
    void resume(std::size_t flow, bool allow) {
        NewFlowVerdict verdict = allow ? NewFlowVerdict::allowVerdict() : NewFlowVerdict::dropVerdict();
        provider->resumeFlow(provider->flows.at(flow), verdict);
        judge->applyVerdictChanges(now);
    }
    // Who each flow the provider judged was sent by: a pid, or "unidentified".
    std::vector<std::string> judged() const {
        std::vector<std::string> senders;
        for (const auto& each : provider->judged) {
            senders.push_back(each.pid ? std::to_string(*each.pid) : "unidentified");
        }
        return senders;
    }

    RecordingQueue queue;
    FakeSockets sockets;
    FakeSenders senders;
    FakeHolders holders;
    FakeDelivery delivery;
    FakeTokens tokens;
    FakeConnections connections;
    DnsNameCache names;
    std::shared_ptr<RuleProvider> provider = std::make_shared<RuleProvider>();
    std::shared_ptr<FilterHost> host = FilterHost::create([p = provider] { return p; });
    std::unique_ptr<FlowJudge> judge;
    std::set<std::uint32_t> stopped; // queued packets the egress check stopped
    double now = 100;
};

TEST(FlowJudge, EachFirstPacketIsJudgedByTheProcessThatSentItAndEveryPacketOfItsFlowGoesAsItGoes) {
    struct Case {
        const char* name;
        bool programs; // the kernel's sender records
        std::function<void(World&)> run;
        std::vector<std::string> verdicts; // of packets 1, 2, ...
        std::vector<std::string> judged;   // who the provider saw send each flow
    };
    const Case cases[] = {
        {"a connect the kernel recorded", true,
         [](World& w) {
             w.sockets.open[40001] = socketFacts(1);
             w.senders.sockets[1] = sentBy(101, true, 0);
             w.packet(1, connection);
         },
         {"accept"}, {"101"}},
        {"a blocked program's connect", true,
         [](World& w) {
             w.sockets.open[40001] = socketFacts(1);
             w.senders.sockets[1] = sentBy(666, true, 0);
             w.packet(1, connection);
         },
         {"refuse"}, {"666"}},
        {"both questions of a parallel lookup wait for the send, then go together", true,
         [](World& w) {
             w.sockets.open[40000] = socketFacts(2);
             w.senders.sockets[2] = sentBy(102, true, 0);
             w.packet(1, lookup);
             w.packet(2, lookup);
             EXPECT_TRUE(w.senders.awaited.contains(2));
             EXPECT_EQ(w.queue.verdictOf(1) + w.queue.verdictOf(2), "") << "nothing is decided before the send";
             w.senders.sockets[2].sends = 2;
             w.recorded(2);
         },
         {"accept", "accept"}, {"102"}},
        {"a datagram sent on a socket closed at once", true,
         [](World& w) {
             w.senders.closed[{IPPROTO_UDP, 40000}] = ReleasedSocket{3, sentBy(103), false};
             w.packet(1, lookup);
             w.packet(2, lookup); // a second one from the same socket
         },
         {"accept", "accept"}, {"103"}},
        {"a blocked program's datagram on a socket closed at once", true,
         [](World& w) {
             w.senders.closed[{IPPROTO_UDP, 40000}] = ReleasedSocket{3, sentBy(666), false};
             w.packet(1, lookup);
         },
         {"refuse"}, {"666"}},
        {"a socket closing while it is looked at: its own record, kept at its closing", true,
         [](World& w) {
             w.sockets.open[40000] = socketFacts(4);
             w.senders.closed[{IPPROTO_UDP, 40000}] = ReleasedSocket{4, sentBy(104), false};
             w.packet(1, lookup);
         },
         {"accept"}, {"104"}},
        {"another socket's record on the same port is not this one's", true,
         [](World& w) {
             w.sockets.open[40000] = socketFacts(5);
             w.senders.closed[{IPPROTO_UDP, 40000}] = ReleasedSocket{4, sentBy(104), false};
             w.packet(1, lookup);
             w.later(FlowJudge::Limits{}.identificationLimit);
         },
         {"refuse"}, {"unidentified"}},
        {"two processes' sockets closed on one port", true,
         [](World& w) {
             w.senders.closed[{IPPROTO_UDP, 40000}] = ReleasedSocket{3, sentBy(103), true};
             w.packet(1, lookup);
         },
         {"refuse"}, {"unidentified"}},
        {"a socket closed without a record: nothing to wait for", true,
         [](World& w) { w.packet(1, lookup); }, {"refuse"}, {"unidentified"}},
        {"a socket two processes sent on", true,
         [](World& w) {
             w.sockets.open[40000] = socketFacts(6);
             w.senders.sockets[6] = sentBy(106);
             w.senders.sockets[6].shared = true;
             w.packet(1, lookup);
         },
         {"refuse"}, {"unidentified"}},
        {"a live socket whose record never comes, after the time limit", true,
         [](World& w) {
             w.sockets.open[40001] = socketFacts(7);
             w.packet(1, connection);
             w.later(FlowJudge::Limits{}.identificationLimit / 2);
             EXPECT_EQ(w.queue.verdictOf(1), "");
             w.later(FlowJudge::Limits{}.identificationLimit / 2);
         },
         {"refuse"}, {"unidentified"}},
        {"a ping whose socket is recorded after its send", true,
         [](World& w) {
             w.packet(1, echo);
             w.senders.pings[{IPPROTO_ICMP, 7}] = 9;
             w.senders.sockets[9] = sentBy(109);
             w.recorded(9, socket_port_of(IPPROTO_ICMP, 7));
         },
         {"accept"}, {"109"}},
        {"a ping sent on a socket closed at once", true,
         [](World& w) {
             w.senders.closed[{IPPROTO_ICMP, 7}] = ReleasedSocket{9, sentBy(109), false};
             w.packet(1, echo);
         },
         {"accept"}, {"109"}},
        {"a protocol whose senders cannot be told", true,
         [](World& w) { w.packet(1, sctp); }, {"refuse"}, {"unidentified"}},
        {"a packet sent again on the flow's own socket, then one on another socket", true,
         [](World& w) {
             w.sockets.open[40001] = socketFacts(1);
             w.senders.sockets[1] = sentBy(101, true, 0);
             w.packet(1, connection);
             w.packet(2, connection);
             w.sockets.open[40001] = socketFacts(8);
             w.senders.sockets[8] = sentBy(666, true, 0);
             w.packet(3, connection);
         },
         {"accept", "accept", "refuse"}, {"101", "666"}},
        {"a refused socket's retry is refused at once; another socket on its addresses and ports is judged", true,
         [](World& w) {
             w.sockets.open[40001] = socketFacts(1);
             w.senders.sockets[1] = sentBy(666, true, 0);
             w.packet(1, connection);
             w.packet(2, connection);
             w.sockets.open[40001] = socketFacts(9);
             w.senders.sockets[9] = sentBy(101, true, 0);
             w.packet(3, connection);
         },
         {"refuse", "refuse", "accept"}, {"666", "101"}},
        {"a paused flow holds what follows, and its resume lets it all go", true,
         [](World& w) {
             w.provider->paused.insert(110);
             w.sockets.open[40000] = socketFacts(10);
             w.senders.sockets[10] = sentBy(110);
             w.packet(1, lookup);
             w.packet(2, lookup);
             EXPECT_EQ(w.queue.verdictOf(1) + w.queue.verdictOf(2), "");
             w.resume(0, true);
         },
         {"accept", "accept"}, {"110"}},
        {"a paused flow resumed with a drop", true,
         [](World& w) {
             w.provider->paused.insert(110);
             w.sockets.open[40000] = socketFacts(10);
             w.senders.sockets[10] = sentBy(110);
             w.packet(1, lookup);
             w.packet(2, lookup);
             w.resume(0, false);
             w.packet(3, lookup); // sent again: refused at once
         },
         {"refuse", "refuse", "refuse"}, {"110"}},
        {"without the programs, the process holding the socket", false,
         [](World& w) {
             w.sockets.open[40001] = socketFacts(1, 77);
             w.holders.holders[77] = 111;
             w.packet(1, connection);
         },
         {"accept"}, {"111"}},
        {"without the programs, a datagram sent elsewhere than its socket is connected to", false,
         [](World& w) {
             w.sockets.portOnly[40000] = socketFacts(1, 77);
             w.holders.holders[77] = 111;
             w.packet(1, lookup);
             w.sockets.portOnly[40000] = socketFacts(2, 78);
             w.holders.holders[78] = 666;
             w.packet(2, flowKey(IPPROTO_UDP, 40000, 54));
         },
         {"accept", "refuse"}, {"111", "666"}},
        {"without the programs, a datagram whose socket has closed", false,
         [](World& w) { w.packet(1, lookup); }, {"refuse"}, {"unidentified"}},
        {"without the programs, a datagram from a port another socket shares, whichever the lookup names", false,
         [](World& w) {
             w.sockets.open[40000] = socketFacts(1, 77); // not the port's sole socket
             w.holders.holders[77] = 111;
             w.packet(1, lookup);
         },
         {"refuse"}, {"unidentified"}},
        {"an inbound connection, by the listener's holder", true,
         [](World& w) {
             w.sockets.open[8080] = socketFacts(12, 78, TCP_LISTEN);
             w.holders.holders[78] = 666;
             w.packet(1, served, std::nullopt);
         },
         {"refuse"}, {"666"}},
    };
    for (const auto& c : cases) {
        World world(c.programs);
        c.run(world);
        std::vector<std::string> verdicts;
        for (std::uint32_t id = 1; id <= c.verdicts.size(); ++id) {
            verdicts.push_back(world.queue.verdictOf(id));
        }
        EXPECT_EQ(verdicts, c.verdicts) << c.name;
        EXPECT_EQ(world.judged(), c.judged) << c.name;
        for (const auto& [id, mark] : world.queue.marks) {
            EXPECT_EQ(mark, 0x8000000fu) << c.name << ": another tool's bits go back with a refused packet";
        }
    }
}

TEST(FlowJudge, AnotherSocketOnADatagramOrEchoFlowsAddressesAndPortsIsJudgedAsItself) {
    // The allowed program 101's flow went out from socket 1; socket 2, the other program's, then sends with the
    // same local port (or echo identifier). What the kernel hands over is played by each case, which returns the
    // id of socket 2's packet in the queue (0: the kernel stopped it as it left). A packet the queue lets go meets
    // the egress check, which stops one of a flow bound to another socket.
    static constexpr std::uint64_t other = 2;
    const FlowKey elsewhere = [] {
        FlowKey key = lookup;
        key.tuple.remote = address("198.51.100.7");
        return key;
    }();
    const auto allowedLookup = [](World& w) {
        w.sockets.open[40000] = socketFacts(1);
        w.senders.sockets[1] = sentBy(101);
        w.packet(1, lookup);
        // Its socket closes (the judge is not told yet: the kernel's notice comes on another channel than the
        // queue); the flow's connection lasts.
        w.sockets.open.erase(40000);
        w.senders.sockets.erase(1);
        w.senders.closed[{IPPROTO_UDP, 40000}] = ReleasedSocket{1, sentBy(101), false};
    };
    const auto openOther = [](World& w, pid_t rider, int family, bool connected = false) {
        w.sockets.open[40000] = socketFacts(other);
        w.sockets.families[40000] = family;
        w.senders.sockets[other] = sentBy(rider, connected, connected ? 0 : 1);
    };
    // Socket 2 of the family sends to the flow; its packet is in the queue (sent while the flow's first packet
    // waited there, or the flow is a new one).
    const auto queuedFrom = [&](int family, const FlowKey& flow) {
        return [&, family, flow](World& w, pid_t rider) {
            allowedLookup(w);
            openOther(w, rider, family);
            w.packet(2, flow, 1000, World::Sender{other, rider});
            return 2u;
        };
    };
    struct Case {
        const char* name;
        std::function<std::uint32_t(World&, pid_t rider)> run;
        FlowKey flow; // socket 2's
    };
    const Case cases[] = {
        {"an AF_INET6 socket on the port an AF_INET one left, to another IPv4 destination",
         queuedFrom(AF_INET6, elsewhere), elsewhere},
        {"an AF_INET6 socket on the port an AF_INET one left, to the same destination", queuedFrom(AF_INET6, lookup),
         lookup},
        {"a new socket on an ended flow's addresses and ports", queuedFrom(AF_INET, lookup), lookup},
        {"a new connected socket there, stopped as it left",
         [&](World& w, pid_t rider) {
             allowedLookup(w);
             openOther(w, rider, AF_INET, true);
             w.judge->otherSocketSent(lookup.tuple, other, 1000, w.now);
             EXPECT_TRUE(w.senders.awaited.contains(other)) << "its sender is known once its send returns";
             w.senders.sockets[other].sends = 1;
             w.recorded(other);
             return 0u;
         },
         lookup},
        {"another ping socket on a tracked identifier, stopped as it left",
         [&](World& w, pid_t rider) {
             w.senders.pings[{IPPROTO_ICMP, 7}] = 1;
             w.senders.sockets[1] = sentBy(101);
             w.packet(1, echo);
             w.judge->otherSocketSent(echo.tuple, other, 1000, w.now);
             // The kernel records a ping socket after its send.
             w.senders.pings[{IPPROTO_ICMP, 7}] = other;
             w.senders.sockets[other] = sentBy(rider);
             w.recorded(other, socket_port_of(IPPROTO_ICMP, 7));
             return 0u;
         },
         echo},
        {"another ping socket's echo on a tracked identifier, in the queue",
         [&](World& w, pid_t rider) {
             w.senders.pings[{IPPROTO_ICMP, 7}] = 1;
             w.senders.sockets[1] = sentBy(101);
             w.packet(1, echo);
             w.senders.pings[{IPPROTO_ICMP, 7}] = other;
             w.senders.sockets[other] = sentBy(rider);
             w.packet(2, echo, 1000, World::Sender{other, rider});
             return 2u;
         },
         echo},
    };
    for (const Case& c : cases) {
        for (const pid_t rider : {666, 202}) {
            const bool blocked = rider == 666;
            const std::string name = std::string(c.name) + (blocked ? ", a blocked program" : ", an allowed program");
            World world;
            const std::uint32_t id = c.run(world, rider);
            EXPECT_EQ(world.queue.verdictOf(1), "accept") << name << ": the allowed program's own flow";
            EXPECT_EQ(world.judged(), (std::vector<std::string>{"101", std::to_string(rider)})) << name;
            if (id != 0 && blocked) {
                EXPECT_FALSE(world.left(id)) << name;
            }
            // Its next packet, through the queue and the egress check: a blocked program's goes no further, and is
            // not judged again; an allowed program's flow is its socket's now.
            world.packet(9, c.flow, 1000, World::Sender{other, rider});
            EXPECT_EQ(world.left(9), !blocked) << name;
            EXPECT_EQ(world.provider->judged.size(), 2u) << name;
            EXPECT_EQ(world.senders.boundTo(c.flow) == other, !blocked)
                << name << ": the flow's packets leave from its socket only";
        }
    }
}

TEST(FlowJudge, ANoticeRetriesOnlyTheFlowsOfTheSocketItNamesAndTheKernelIsAskedOfNoSocketNothingWaitsFor) {
    World world;
    // One user's pings that the kernel did not record (its share of records spent), each waiting.
    std::uint32_t id = 0;
    for (std::uint16_t identifier = 1000; identifier < 1000 + 400; ++identifier) {
        world.packet(++id, flowKey(IPPROTO_ICMP, identifier, 0), 65534);
    }
    // Its connected datagram sockets, each waiting for its send to return.
    for (std::uint16_t port = 45000; port < 45100; ++port) {
        world.sockets.open[port] = socketFacts(port);
        world.senders.sockets[port] = sentBy(300, true, 0);
        world.packet(++id, flowKey(IPPROTO_UDP, port, 53), 65534);
    }
    EXPECT_EQ(world.senders.awaited.size(), 100u);
    const int before = world.senders.lookups;
    world.recorded(77); // another socket's send
    EXPECT_EQ(world.senders.lookups, before) << "a notice for no waiting flow looks nothing up";
    // A ping socket recorded by its identifier, and a send returned: their own flows alone are retried.
    world.senders.pings[{IPPROTO_ICMP, 1000}] = 5;
    world.senders.sockets[5] = sentBy(301);
    world.recorded(5, socket_port_of(IPPROTO_ICMP, 1000));
    world.senders.sockets[45000].sends = 1;
    world.recorded(45000);
    EXPECT_LE(world.senders.lookups - before, 6);
    EXPECT_EQ(world.queue.verdictOf(1), "accept");
    EXPECT_EQ(world.queue.verdictOf(401), "accept");
    // Another user's new connection goes on meanwhile.
    world.sockets.open[46000] = socketFacts(46000);
    world.senders.sockets[46000] = sentBy(302, true, 0);
    world.packet(++id, flowKey(IPPROTO_TCP, 46000, 443), 1000);
    EXPECT_EQ(world.queue.verdictOf(id), "accept");
    // The rest are judged at their time limit. The kernel is asked to tell only of the sockets of the flows let
    // go, which end when they close.
    world.later(FlowJudge::Limits{}.identificationLimit);
    EXPECT_EQ(world.queue.verdictOf(2), "refuse") << "unidentified, with a rule in force";
    EXPECT_EQ(world.senders.awaited, (std::set<std::uint64_t>{5, 45000}));
}

TEST(FlowJudge, ADatagramFlowEndsWithItsSocketAndLetsNothingOfItsConnectionLeaveUntilThatHasHadTimeToGo) {
    enum class End { closeNoticed, closeFound, portTaken };
    struct Case {
        const char* name;
        End end;
        bool boundAgain; // a new flow on its addresses and ports is let go meanwhile
    };
    const Case cases[] = {
        {"its socket closes, as the kernel tells at once", End::closeNoticed, false},
        {"its socket has closed, as a pass finds", End::closeFound, false},
        {"another socket has taken its port, as a pass finds", End::portTaken, false},
        {"another socket has taken its port and sends on the flow's addresses and ports", End::portTaken, true},
    };
    for (const Case& c : cases) {
        World world;
        world.sockets.open[40000] = socketFacts(1);
        world.senders.sockets[1] = sentBy(101);
        world.packet(1, lookup);
        ASSERT_EQ(world.senders.boundTo(lookup), 1u) << c.name;
        EXPECT_TRUE(world.senders.awaited.contains(1)) << c.name << ": the kernel tells of its closing";
        ConntrackEntry entry;
        entry.original = lookup.tuple;
        world.connections.entries = {entry};
        world.judge->sweep(world.now);
        world.connections.entries[0].originalBytes = 60;
        world.connections.entries[0].replyBytes = 120;
        world.sockets.open.erase(40000);
        world.senders.sockets.erase(1); // the kernel's record goes with the socket
        if (c.end == End::portTaken) {
            world.sockets.open[40000] = socketFacts(3);
            world.senders.sockets[3] = sentBy(103);
        }
        if (c.end == End::closeNoticed) {
            world.closed(1);
        } else {
            world.judge->sweep(world.now += 0.25);
        }
        EXPECT_EQ(world.judge->flowCount(false), 0u) << c.name;
        world.host->waitForReports();
        EXPECT_EQ(world.provider->closedCounts(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{120, 60}}))
            << c.name << ": with its final counts";
        EXPECT_EQ(world.senders.boundTo(lookup), 0u) << c.name << ": sealed, whichever socket sends";
        EXPECT_FALSE(world.senders.awaited.contains(1)) << c.name;
        if (c.boundAgain) {
            world.packet(2, lookup);
            EXPECT_EQ(world.queue.verdictOf(2), "accept") << c.name;
        }
        world.judge->sweep(world.now += 0.25);
        if (c.end != End::closeNoticed) {
            EXPECT_TRUE(world.senders.boundTo(lookup)) << c.name << ": one interval at least";
            world.judge->sweep(world.now += 0.25);
        }
        world.judge->sweep(world.now += 0.25);
        if (c.boundAgain) {
            EXPECT_EQ(world.senders.boundTo(lookup), 3u) << c.name << ": its own binding";
        } else {
            EXPECT_EQ(world.senders.boundTo(lookup), std::nullopt) << c.name << ": released";
        }
        EXPECT_EQ(world.judge->needsSweeping(), c.boundAgain) << c.name;
    }
}

TEST(FlowJudge, EachDatagramFlowOfOnePortHasAKernelEntryOfItsOwnWhichOnlyItsOwnEndTouches) {
    // Two flows of local port 5353 to one remote address and port, from two local addresses: an allowed program's
    // two sockets, or its one socket sending from both (a multicast DNS responder on a machine with two
    // interfaces). Flow 1 ends; flow 2's packets keep leaving from its socket, and a blocked program's socket that
    // shares flow 2's addresses and ports (SO_REUSEADDR) is refused and judged as itself.
    const auto onPort = [](const char* local) {
        FlowKey key = flowKey(IPPROTO_UDP, 5353, 5353);
        key.tuple.local = address(local);
        return key;
    };
    const FlowKey first = onPort("10.0.0.2");
    const FlowKey second = onPort("10.0.0.1");
    struct Case {
        const char* name;
        bool oneSocket;
    };
    for (const Case& c : {Case{"two sockets of one port on two local addresses", false},
                          Case{"one socket sending from two local addresses", true}}) {
        World world;
        const World::Sender firstSocket{1, 101};
        const World::Sender secondSocket{c.oneSocket ? 1u : 2u, c.oneSocket ? 101 : 102};
        if (c.oneSocket) {
            world.sockets.open[5353] = socketFacts(1);
        } else {
            world.sockets.at[{"10.0.0.2", 5353}] = socketFacts(1);
            world.sockets.at[{"10.0.0.1", 5353}] = socketFacts(2);
            world.senders.sockets[2] = sentBy(102);
        }
        world.senders.sockets[1] = sentBy(101);
        world.packet(1, first, 1000, firstSocket);
        world.packet(2, second, 1000, secondSocket);
        EXPECT_TRUE(world.left(1) && world.left(2)) << c.name;
        EXPECT_TRUE(world.leaves(first, firstSocket)) << c.name << ": each flow's own packets leave";
        ConntrackEntry firstEntry;
        firstEntry.original = first.tuple;
        ConntrackEntry secondEntry;
        secondEntry.original = second.tuple;
        world.connections.entries = {firstEntry, secondEntry};
        world.judge->sweep(world.now += 0.25);

        // Flow 1 ends: its socket closes, or (one socket) its connection expires.
        if (c.oneSocket) {
            world.connections.entries = {secondEntry};
            world.judge->sweep(world.now += 0.25);
        } else {
            world.sockets.at.erase({"10.0.0.2", 5353});
            world.senders.sockets.erase(1);
            world.closed(1);
        }
        ASSERT_EQ(world.judge->flowCount(false), 1u) << c.name;
        EXPECT_EQ(world.senders.boundTo(first), 0u) << c.name << ": flow 1 is sealed";
        for (int sweep = 0; sweep < 3; ++sweep) {
            EXPECT_TRUE(world.leaves(second, secondSocket)) << c.name << ": flow 2's own packets, sweep " << sweep;
            world.judge->sweep(world.now += 0.25);
        }
        EXPECT_EQ(world.senders.boundTo(first), std::nullopt) << c.name << ": flow 1 is released";
        EXPECT_EQ(world.senders.boundTo(second), secondSocket.socket) << c.name;

        // A blocked program's socket on flow 2's addresses and ports, which the kernel's lookup names from now on.
        world.sockets.at[{"10.0.0.1", 5353}] = socketFacts(3);
        world.senders.sockets[3] = sentBy(666);
        const World::Sender rider{3, 666};
        for (int packet = 0; packet < 3; ++packet) {
            EXPECT_FALSE(world.leaves(second, rider)) << c.name << ": the blocked program's packet " << packet;
            EXPECT_TRUE(world.leaves(second, secondSocket)) << c.name;
        }
        world.judge->sweep(world.now += 0.25);
        EXPECT_EQ(world.judged(), (std::vector<std::string>{"101", std::to_string(secondSocket.process), "666"}))
            << c.name;
        EXPECT_EQ(world.judge->flowCount(false), 1u) << c.name << ": flow 2 goes on";
        EXPECT_EQ(world.senders.boundTo(second), secondSocket.socket) << c.name;
        EXPECT_TRUE(world.leaves(second, secondSocket)) << c.name;
    }
}

TEST(FlowJudge, AnEndedFlowLeavesTheBindingOfTheFlowThatOpenedItsConnectionAgainFromTheOtherEnd) {
    // An allowed program's datagram flow goes quiet; its connection expires, and the other end opens it again
    // (an inbound flow of the same addresses and ports, to the same socket) before a pass ends the first.
    World world;
    world.sockets.open[40000] = socketFacts(1, 71);
    world.senders.sockets[1] = sentBy(101);
    world.senders.sockets[1].sender.exeInode = 101; // the program its record names it by
    world.holders.holders[71] = 101;
    world.packet(1, lookup, 1000, World::Sender{1, 101});
    ConntrackEntry outbound;
    outbound.original = lookup.tuple;
    world.connections.entries = {outbound};
    world.judge->sweep(world.now += 0.25);
    ConntrackEntry inbound;
    inbound.original = FlowTuple{IPPROTO_UDP, lookup.tuple.remote, lookup.tuple.local, 53, 40000};
    world.connections.entries = {inbound};
    const FlowKey answered{lookup.tuple, true};
    world.packet(2, answered, std::nullopt);
    EXPECT_EQ(world.judged(), (std::vector<std::string>{"101", "101"}));
    world.judge->sweep(world.now += 0.25);
    EXPECT_EQ(world.judge->flowCount(false), 0u) << "the outbound flow has ended";
    EXPECT_EQ(world.judge->flowCount(true), 1u);
    for (int sweep = 0; sweep < 3; ++sweep) {
        EXPECT_TRUE(world.leaves(lookup, World::Sender{1, 101})) << "its socket's answers, sweep " << sweep;
        world.judge->sweep(world.now += 0.25);
    }
    EXPECT_EQ(world.senders.boundTo(lookup), 1u);
}

TEST(FlowJudge, ARiderNeverTakesDownTheFlowItRides) {
    // An allowed program's connected datagram socket (1) sends on its flow; another socket (2), bound to the same
    // addresses and ports (SO_REUSEADDR) and connected to the same destination, sends on the same connection. The
    // kernel's lookup names the rider's socket, bound last.
    struct Case {
        const char* name;
        pid_t rider;
        std::uint32_t uid;
        bool letGo; // the rider's own packets leave
    };
    const Case cases[] = {
        {"a blocked program of the same user", 666, 1000, false},
        {"a blocked program of another user", 666, 65534, false},
        {"a program whose verdict waits (its identity is being looked up)", 303, 1000, false},
        {"an allowed program, with which the flow takes turns", 202, 1000, true},
    };
    for (const Case& c : cases) {
        World world;
        world.provider->paused.insert(303);
        const World::Sender own{1, 101};
        const World::Sender rider{2, c.rider, c.uid};
        world.sockets.open[40000] = socketFacts(1);
        world.senders.sockets[1] = sentBy(101, true, 1);
        world.packet(1, lookup, 1000, own);
        ConntrackEntry entry;
        entry.original = lookup.tuple;
        world.connections.entries = {entry};
        world.judge->sweep(world.now += 0.25);

        SocketFacts riding = socketFacts(2);
        riding.uid = c.uid;
        world.sockets.open[40000] = riding;
        SocketSenders riderSenders = sentBy(c.rider, true, 1);
        riderSenders.sender.uid = c.uid;
        world.senders.sockets[2] = riderSenders;
        int ownLeft = 0;
        int riderLeft = 0;
        for (int round = 0; round < 20; ++round) {
            riderLeft += world.leaves(lookup, rider);
            ownLeft += world.leaves(lookup, own);
            if (round % 5 == 4) {
                world.judge->sweep(world.now += 0.25);
            }
        }
        // A packet of its own that comes through the queue again (its connection was renewed) goes as well.
        world.packet(2, lookup, 1000, own);
        EXPECT_TRUE(world.left(2)) << c.name;
        EXPECT_EQ(ownLeft, 20) << c.name << ": the allowed program's packets";
        if (c.letGo) {
            EXPECT_GE(riderLeft, 19) << c.name << ": all but the one it was judged on";
        } else {
            EXPECT_EQ(riderLeft, 0) << c.name;
            EXPECT_EQ(world.judged(), (std::vector<std::string>{"101", std::to_string(c.rider)}))
                << c.name << ": the rider is judged once while its refusal stands";
            EXPECT_EQ(world.judge->flowCount(false), 1u) << c.name;
            EXPECT_EQ(world.senders.boundTo(lookup), 1u) << c.name;
            world.host->waitForReports();
            EXPECT_FALSE(world.provider->wasClosed(world.provider->flows.at(0))) << c.name << ": the flow goes on";
        }
    }
}

// The kernel records each datagram's send in the sending thread before the packet reaches the queue: the
// packet is judged by that record, whatever became of its socket and whoever connected it, and the flow is
// bound to the very socket that sent it.
TEST(FlowJudge, ADatagramIsJudgedByTheKernelsRecordOfItsOwnSend) {
    struct Case {
        const char* name;
        std::function<void(World&)> run;
        std::vector<std::string> verdicts; // of packets 1, 2, ...
        std::vector<std::string> judged;
        std::optional<std::uint64_t> boundTo;
    };
    // A datagram of socket 18, which its lookup finds without a record, the kernel's record of released sockets
    // naming socket `released` closed on its port.
    const auto sentWithoutRecord = [](std::uint64_t released) {
        return [released](World& w) {
            w.sockets.open[40000] = socketFacts(18, 98);
            w.holders.records[98].unnamed = true;
            w.senders.closed[{IPPROTO_UDP, 40000}] = ReleasedSocket{released, sentBy(118), false};
            w.senders.send(lookup.tuple, 18, process(118));
            w.packet(1, lookup);
        };
    };
    const Case cases[] = {
        // Bound to an interface, sent from a source address it picked, or to another destination than its
        // connected one: a lookup by the packet's addresses finds no socket; or closed at once.
        {"a socket no lookup finds",
         [](World& w) {
             w.senders.send(lookup.tuple, 11, process(111));
             w.packet(1, lookup);
         },
         {"accept"},
         {"111"},
         11},
        {"a blocked program's socket no lookup finds",
         [](World& w) {
             w.senders.send(lookup.tuple, 11, process(666));
             w.packet(1, lookup);
         },
         {"refuse"},
         {"666"},
         std::nullopt},
        {"a socket another process connected, first sent on by its child",
         [](World& w) {
             w.sockets.open[40000] = socketFacts(12);
             w.senders.sockets[12] = sentBy(112, true, 1);
             w.senders.sockets[12].shared = true;
             w.senders.send(lookup.tuple, 12, process(113));
             w.packet(1, lookup);
         },
         {"accept"},
         {"113"},
         12},
        {"a socket a blocked program connected, first sent on by an allowed one",
         [](World& w) {
             w.sockets.open[40000] = socketFacts(12);
             w.senders.sockets[12] = sentBy(666, true, 0);
             w.senders.send(lookup.tuple, 12, process(113));
             w.packet(1, lookup);
         },
         {"accept"},
         {"113"},
         12},
        {"both questions of a lookup, the second recorded after the first was taken",
         [](World& w) {
             w.senders.send(lookup.tuple, 14, process(114));
             w.packet(1, lookup);
             w.senders.send(lookup.tuple, 14, process(114));
             w.packet(2, lookup);
         },
         {"accept", "accept"},
         {"114"},
         14},
        {"two processes sent the flow's first packets",
         [](World& w) {
             w.senders.send(lookup.tuple, 15, process(115));
             w.senders.send(lookup.tuple, 15, process(666));
             w.packet(1, lookup);
         },
         {"refuse"},
         {"unidentified"},
         std::nullopt},
        // Sent on the socket of a flow let go already, before its connection was confirmed, by another
        // process holding the socket: judged for that process; the flow goes on.
        {"a blocked process's datagram on an allowed flow's socket",
         [](World& w) {
             w.senders.send(lookup.tuple, 17, process(117));
             w.packet(1, lookup);
             w.senders.send(lookup.tuple, 17, process(666));
             w.packet(2, lookup);
             w.senders.send(lookup.tuple, 17, process(117));
             w.packet(3, lookup);
         },
         {"accept", "refuse", "accept"},
         {"117", "666"},
         17},
        {"another allowed process's datagram on an allowed flow's socket",
         [](World& w) {
             w.senders.send(lookup.tuple, 17, process(117));
             w.packet(1, lookup);
             w.senders.send(lookup.tuple, 17, process(118));
             w.packet(2, lookup);
         },
         {"accept", "accept"},
         {"117", "118"},
         17},
        // Its lookup finds a socket that has let go of its record as it closes: no one is left to read the
        // answers. One that has no record and has not closed may be read by any program.
        {"a socket closing as its datagram is judged", sentWithoutRecord(18), {"accept"}, {"118"}, 18},
        {"a socket without a record that has not closed",
         sentWithoutRecord(17),
         {"refuse"},
         {"118", "unidentified"},
         std::nullopt},
        {"an echo of a ping socket",
         [](World& w) {
             w.senders.send(echo.tuple, 16, process(116));
             w.packet(1, echo);
         },
         {"accept"},
         {"116"},
         16},
    };
    for (const Case& c : cases) {
        World world;
        c.run(world);
        std::vector<std::string> verdicts;
        for (std::uint32_t id = 1; id <= c.verdicts.size(); ++id) {
            verdicts.push_back(world.queue.verdictOf(id));
        }
        EXPECT_EQ(verdicts, c.verdicts) << c.name;
        EXPECT_EQ(world.judged(), c.judged) << c.name;
        const FlowKey& flow = std::string(c.name).find("echo") != std::string::npos ? echo : lookup;
        EXPECT_EQ(world.senders.boundTo(flow), c.boundTo) << c.name;
        EXPECT_TRUE(world.senders.sends.empty()) << c.name << ": every record is taken by its packet";
    }
}

// A program that sends one datagram from a port of its own and exits at once: its socket has closed by the
// time its flow is judged, and the flow ends once its datagram has gone (its connection forgotten), so that
// the program's next run on the same port is queued and judged as a new flow rather than stopped as another
// socket's on this one's connection.
TEST(FlowJudge, AFlowWhoseSocketClosedBeforeItWasJudgedEndsOnceItsDatagramHasGone) {
    World world;
    world.senders.send(lookup.tuple, 51, process(151)); // no record of the socket: it has closed
    world.packet(1, lookup);
    EXPECT_EQ(world.queue.verdictOf(1), "accept");
    world.judge->continueWork(world.now);
    EXPECT_EQ(world.judge->flowCount(false), 0u);
    EXPECT_EQ(world.connections.forgotten, std::vector<FlowTuple>{lookup.tuple});
    world.senders.send(lookup.tuple, 52, process(152));
    world.packet(2, lookup);
    EXPECT_EQ(world.queue.verdictOf(2), "accept");
    EXPECT_EQ(world.judged(), (std::vector<std::string>{"151", "152"}));
    EXPECT_EQ(world.senders.boundTo(lookup), 52u);
}

// A program that sends one datagram from a port of its own and exits, again and again: while the first run's
// flow waits for its verdict, the next run's datagram on the same addresses and ports waits with it, and is
// judged for its own socket once the flow has its verdict; a blocked program's there is refused, and the flow
// goes on.
TEST(FlowJudge, AnotherSocketsDatagramHeldWithAPausedFlowIsJudgedForItsOwnSocket) {
    for (const pid_t next : {122, 666}) {
        World world;
        world.provider->paused.insert(121);
        world.senders.send(lookup.tuple, 21, process(121));
        world.packet(1, lookup);
        ASSERT_EQ(world.queue.verdictOf(1), "") << "paused";
        world.senders.send(lookup.tuple, 22, process(next));
        world.packet(2, lookup);
        EXPECT_EQ(world.queue.verdictOf(2), "") << next << ": it waits with the flow";
        world.resume(0, true);
        EXPECT_EQ(world.queue.verdictOf(1), "accept") << next;
        EXPECT_EQ(world.judged(), (std::vector<std::string>{"121", std::to_string(next)})) << next;
        if (next == 666) {
            EXPECT_EQ(world.queue.verdictOf(2), "refuse");
            EXPECT_EQ(world.senders.boundTo(lookup), 21u) << "the flow goes on from its own socket";
        } else {
            EXPECT_EQ(world.queue.verdictOf(2), "accept");
            EXPECT_EQ(world.senders.boundTo(lookup), 22u) << "the flow is the new socket's";
        }
    }
}

// A blocked program that holds the paused flow's socket too sends on the flow before its verdict: its datagram,
// which the kernel recorded as its own, is judged for it and refused, and the flow goes on.
TEST(FlowJudge, AnotherProcesssDatagramHeldWithAPausedFlowIsJudgedForItsOwnSender) {
    World world;
    world.provider->paused.insert(123);
    world.senders.send(lookup.tuple, 23, process(123));
    world.packet(1, lookup);
    world.senders.send(lookup.tuple, 23, process(666));
    world.packet(2, lookup);
    EXPECT_EQ(world.queue.verdictOf(2), "") << "it waits with the flow";
    world.resume(0, true);
    EXPECT_EQ(world.queue.verdictOf(1), "accept");
    EXPECT_EQ(world.queue.verdictOf(2), "refuse");
    EXPECT_EQ(world.judged(), (std::vector<std::string>{"123", "666"}));
    EXPECT_EQ(world.senders.boundTo(lookup), 23u) << "the flow goes on";
}

// Echoes sent back to back before the first was judged each have a connection entry of their own, which the
// kernel does not merge as datagrams' (it drops the packet whose entry clashes): each goes once the entry of
// the one before it is gone.
TEST(FlowJudge, EachEchoOfAFlowGoesOnceTheConnectionEntryOfTheOneBeforeIsGone) {
    for (const FlowKey& flow : {echo, lookup}) {
        World world;
        world.provider->paused.insert(141);
        for (std::uint32_t id = 1; id <= 3; ++id) {
            world.senders.send(flow.tuple, 41, process(141));
            world.packet(id, flow);
        }
        world.resume(0, true);
        world.senders.send(flow.tuple, 41, process(141));
        world.packet(4, flow); // queued before the connection was confirmed, let go after
        const bool echoes = flow.tuple.protocol == IPPROTO_ICMP;
        EXPECT_EQ(world.queue.verdictOf(1) + world.queue.verdictOf(2) + world.queue.verdictOf(3) +
                      world.queue.verdictOf(4),
                  "acceptacceptacceptaccept");
        EXPECT_EQ(world.connections.forgotten.size(), echoes ? 3u : 0u) << (echoes ? "echoes" : "datagrams");
    }
}

// A new receiving socket's first datagram is judged at once by its record: the program that made it, and every
// program that came to hold it since; one whose record cannot be told yet waits for it.
TEST(FlowJudge, ANewReceiversFirstDatagramIsJudgedByItsSocketsRecord) {
    struct Case {
        const char* name;
        std::vector<pid_t> record;
        bool told;
        const char* verdict;
        std::vector<std::string> judged;
    };
    const Case cases[] = {
        {"made by an allowed program", {131}, true, "accept", {"131"}},
        {"made by a blocked program", {666}, true, "refuse", {"666"}},
        {"made by a blocked program, held by an allowed one since", {666, 132}, true, "refuse", {"666", "132"}},
        {"its record not to be told yet: it waits", {133}, false, "", {}},
    };
    for (const Case& c : cases) {
        World world;
        world.sockets.open[5353] = socketFacts(30, 300);
        world.holders.shared[300] = c.record;
        world.holders.untold = !c.told;
        world.packet(1, received, std::nullopt);
        EXPECT_EQ(world.queue.verdictOf(1), c.verdict) << c.name;
        EXPECT_EQ(world.judged(), c.judged) << c.name;
    }
}

TEST(FlowJudge, AFloodInOneDirectionLeavesTheOtherItsRoomAndEveryFlowTheKernelLetThroughIsTracked) {
    FlowJudge::Limits limits;
    limits.outboundFlows = 4;
    limits.inboundFlows = 4;
    limits.decisionReserve = 1;
    World world(true, limits);
    // A flood of new inbound connections to a listener of an allowed program.
    world.sockets.open[8080] = socketFacts(1, 70, TCP_LISTEN);
    world.holders.holders[70] = 120;
    std::uint32_t id = 0;
    for (std::uint16_t port = 50000; port < 50010; ++port) {
        world.packet(++id, flowKey(IPPROTO_TCP, 8080, port, true), std::nullopt);
    }
    EXPECT_EQ(world.judge->flowCount(true), 4u);
    EXPECT_EQ(world.queue.verdictOf(5), "refuse") << "the inbound table is full";
    // This machine's own connections go on.
    for (std::uint16_t port = 41000; port < 41002; ++port) {
        world.sockets.open[port] = socketFacts(port);
        world.senders.sockets[port] = sentBy(121, true, 0);
        world.packet(++id, flowKey(IPPROTO_TCP, port, 443));
        EXPECT_EQ(world.queue.verdictOf(id), "accept");
    }
    EXPECT_TRUE(world.senders.decisions.at(121)) << "the kernel decides the allowed process's next connects";

    // Near the outbound budget the kernel lets nothing through on its own any more ...
    world.sockets.open[41002] = socketFacts(41002);
    world.senders.sockets[41002] = sentBy(122, true, 0);
    world.packet(++id, flowKey(IPPROTO_TCP, 41002, 443));
    EXPECT_TRUE(world.senders.decisions.empty());
    EXPECT_FALSE(world.senders.decisions.contains(122));
    // ... and what it let through meanwhile is tracked beyond the budget, so that a block can end it; past
    // that, it is ended at once.
    for (std::uint16_t port = 41003; port < 41006; ++port) {
        DecidedConnection decided;
        decided.tuple = flowKey(IPPROTO_TCP, port, 443).tuple;
        decided.cookie = port;
        decided.sender = process(121);
        world.judge->receiveDecided(decided, world.now);
    }
    EXPECT_EQ(world.judge->flowCount(false), 5u);
    EXPECT_EQ(world.sockets.destroyed, std::set<std::uint64_t>{41005});
    EXPECT_EQ(world.connections.ended.size(), 1u);
    world.sockets.open[41006] = socketFacts(41006);
    world.senders.sockets[41006] = sentBy(121, true, 0);
    world.packet(++id, flowKey(IPPROTO_TCP, 41006, 443));
    EXPECT_EQ(world.queue.verdictOf(id), "refuse") << "the outbound table is full";
}

TEST(FlowJudge, AConnectionTheKernelLetThroughIsFiledByItsRecordAloneAndClosedWithItsFinalCounts) {
    constexpr std::uint8_t established = 3;
    constexpr std::uint8_t closing = 8;
    struct Case {
        const char* name;
        std::optional<std::uint8_t> announced; // the state a change announced
        std::uint64_t nextCookie;              // of a later connection the kernel recorded on the same ports; 0: none
        std::vector<std::pair<std::int64_t, std::int64_t>> closed;
    };
    const Case cases[] = {
        {"still open", established, 0, {}},
        {"closing", closing, 0, {{5000, 300}}},
        {"a change without a state", std::nullopt, 0, {}},
        {"its closing missed, another socket on its ports", std::nullopt, 8, {{0, 0}}},
    };
    for (const Case& c : cases) {
        World world;
        // The process has gone and its socket has closed by the time the host reads the record.
        world.tokens.gone.insert(150);
        DecidedConnection decided;
        decided.tuple = connection.tuple;
        decided.cookie = 7;
        decided.sender = process(150);
        const pid_t pid = 150;
        std::memcpy(decided.token.data(), &pid, sizeof pid);
        world.judge->receiveDecided(decided, world.now);
        EXPECT_EQ(world.judged(), std::vector<std::string>{"150"}) << c.name;
        // The token the kernel stored with its verdict names the file by inode number alone: the flow names it whole.
        EXPECT_EQ(world.provider->flows.at(0)->sourceProcessExecutable, (codesign::ExecutableFile{2049, 99})) << c.name;

        ConntrackEntry entry;
        entry.original = connection.tuple;
        entry.originalBytes = 300;
        entry.replyBytes = 5000;
        entry.tcpState = closing;
        world.connections.entries = {entry};
        if (c.nextCookie != 0) {
            decided.cookie = c.nextCookie;
            world.judge->receiveDecided(decided, world.now);
        } else {
            ConntrackEntry change = entry;
            change.originalBytes = change.replyBytes = 0; // announcements carry no counts
            change.tcpState = c.announced;
            world.judge->connectionChanged(change);
        }
        world.host->waitForReports();
        EXPECT_EQ(world.provider->closedCounts(), c.closed) << c.name;
        EXPECT_EQ(world.judge->flowCount(false), c.nextCookie != 0 || c.closed.empty() ? 1u : 0u) << c.name;
    }
}

TEST(FlowJudge, OneUsersWaitingPacketsTakeNoOtherUsersRoom) {
    FlowJudge::Limits limits;
    limits.userShare = 2;
    World world(true, limits);
    std::uint32_t id = 0;
    for (std::uint16_t port = 42000; port < 42003; ++port) {
        world.sockets.open[port] = socketFacts(port); // no record yet: each waits
        world.packet(++id, flowKey(IPPROTO_TCP, port, 443), 65534);
    }
    EXPECT_EQ(world.queue.verdictOf(1) + world.queue.verdictOf(2), "");
    EXPECT_EQ(world.queue.verdictOf(3), "refuse");
    world.sockets.open[42010] = socketFacts(42010);
    world.senders.sockets[42010] = sentBy(130, true, 0);
    world.packet(++id, flowKey(IPPROTO_TCP, 42010, 443), 1000);
    EXPECT_EQ(world.queue.verdictOf(id), "accept");
}

TEST(FlowJudge, TheKernelsDecisionsGoWhenTheRulesChangeOrTheFilterStops) {
    World world;
    world.sockets.open[40001] = socketFacts(1);
    world.senders.sockets[1] = sentBy(101, true, 0);
    world.packet(1, connection);
    ASSERT_TRUE(world.senders.decisions.contains(101));
    world.host->stopFilter(StopReason::userInitiated);
    world.judge->applyVerdictChanges(world.now);
    EXPECT_TRUE(world.senders.decisions.empty()) << "no verdict of the stopped filter's stays in the kernel";
    EXPECT_EQ(world.senders.forgotten, 1);
}

TEST(FlowJudge, AFlowIsNamedOnlyByTheAnswersToItsOwnUsersQuestions) {
    World world;
    world.names.record(65534, {"forged.example", {address("93.184.216.34")}});
    world.names.record(1000, {"example.com", {address("93.184.216.34")}});
    for (const auto& [port, uid] : {std::pair<std::uint16_t, std::uint32_t>{43000, 1000}, {43001, 0}}) {
        world.sockets.open[port] = socketFacts(port);
        SocketSenders senders = sentBy(140, true, 0);
        senders.sender.uid = uid;
        world.senders.sockets[port] = senders;
        world.packet(port, flowKey(IPPROTO_TCP, port, 443), uid);
    }
    ASSERT_EQ(world.provider->judged.size(), 2u);
    EXPECT_EQ(world.provider->judged[0].hostname, "example.com");
    EXPECT_FALSE(world.provider->judged[1].hostname) << "root asked no question for the address";
}

TEST(FlowJudge, VerdictsTheKernelDidNotTakeAreCounted) {
    World world;
    world.queue.taking = false;
    world.packet(1, sctp);
    EXPECT_EQ(world.judge->statistics().failures, 1u);
}

// An inbound datagram or connection to a socket several programs hold (one inherited across an exec, or handed
// over) goes only where every one of them may have it: each is judged, as a flow of its own that carries no bytes.
TEST(FlowJudge, AnInboundFlowGoesOnlyWhereEveryProgramHoldingItsSocketMayHaveIt) {
    struct Case {
        const char* name;
        FlowKey flow;
        std::vector<pid_t> holders; // one process of each program, as the census lists them
        std::function<void(World&)> before; // before the first packet
        std::function<void(World&)> then;   // after it
        const char* verdict;
        std::vector<std::string> judged;
    };
    const Case cases[] = {
        {"a blocked program's socket left open in an allowed child", received, {666, 101}, {}, {}, "refuse",
         {"666", "101"}},
        {"an allowed program's socket that a blocked child inherited", received, {101, 666}, {}, {}, "refuse",
         {"101", "666"}},
        {"an allowed program's listener that a blocked child inherited", served, {101, 666}, {}, {}, "refuse",
         {"101", "666"}},
        {"two allowed programs", received, {101, 102}, {}, {}, "accept", {"101", "102"}},
        {"one allowed program", received, {101}, {}, {}, "accept", {"101"}},
        {"a holder gone before it was read", received, {101, 150}, [](World& w) { w.tokens.gone.insert(150); }, {},
         "refuse", {"101", "unidentified"}},
        {"another holder's verdict paused, then an allow", received, {101, 110}, {},
         [](World& w) {
             EXPECT_EQ(w.queue.verdictOf(1), "");
             w.resume(1, true);
         },
         "accept", {"101", "110"}},
        {"its own verdict paused, then an allow", received, {110, 101}, {},
         [](World& w) {
             EXPECT_EQ(w.queue.verdictOf(1), "");
             w.packet(2, received, std::nullopt); // waits with the first
             w.resume(0, true);
             EXPECT_EQ(w.queue.verdictOf(2), "accept");
         },
         "accept", {"110", "101"}},
        {"another holder's verdict paused, then a drop", received, {101, 110}, {},
         [](World& w) { w.resume(1, false); }, "refuse", {"101", "110"}},
        {"another holder's verdict paused, and a later rule drops an allowed one's", received, {101, 110, 102}, {},
         [](World& w) {
             w.provider->updateFlow(w.provider->flows.at(2), DataVerdict::dropVerdict(), TrafficDirection::inbound);
             w.judge->applyVerdictChanges(w.now);
             w.resume(1, true);
         },
         "refuse", {"101", "110", "102"}},
        {"both paused, one allowed", received, {110, 111}, {},
         [](World& w) {
             w.resume(1, true);
             EXPECT_EQ(w.queue.verdictOf(1), "") << "the other's verdict is still to come";
             w.resume(0, true);
         },
         "accept", {"110", "111"}},
    };
    for (const Case& c : cases) {
        World world;
        world.provider->paused = {110, 111};
        world.sockets.open[c.flow.tuple.localPort] =
            socketFacts(20, 90, c.flow.tuple.protocol == IPPROTO_TCP ? TCP_LISTEN : TCP_ESTABLISHED);
        world.holders.shared[90] = c.holders;
        if (c.before) {
            c.before(world);
        }
        world.packet(1, c.flow, std::nullopt);
        if (c.then) {
            c.then(world);
        }
        EXPECT_EQ(world.queue.verdictOf(1), c.verdict) << c.name;
        EXPECT_EQ(world.judged(), c.judged) << c.name;
        // The other programs' flows stay open while the flow is, and end with it.
        EXPECT_EQ(world.host->flowCount(), c.verdict == std::string("accept") ? c.judged.size() : 0u) << c.name;
    }
}

// Another socket on an inbound flow's port (SO_REUSEADDR) sends to the flow's peer, its first datagram waiting
// for its sender's record, while the inbound flow's own verdict is paused: once let go it takes the addresses
// and ports, and what the paused flow held is dropped, its room given back.
TEST(FlowJudge, APausedFlowThatGivesWayToAnotherSocketsLeavesNoPacketWithoutAVerdict) {
    World world;
    world.provider->paused = {110};
    const FlowKey answer{received.tuple, false};
    world.sockets.open[5353] = socketFacts(21, 91);
    world.holders.holders[91] = 101;
    world.packet(3, answer); // the other socket's: no send recorded yet
    world.sockets.open[5353] = socketFacts(20, 90);
    world.holders.holders[90] = 110;
    world.packet(1, received, std::nullopt);
    world.packet(2, received, std::nullopt);
    ASSERT_EQ(world.queue.verdictOf(1) + world.queue.verdictOf(2) + world.queue.verdictOf(3), "") << "all wait";
    world.sockets.open[5353] = socketFacts(21, 91);
    world.senders.sockets[21] = sentBy(101);
    world.recorded(21);
    EXPECT_EQ(world.queue.verdictOf(3), "accept");
    EXPECT_EQ(world.queue.verdictOf(1) + world.queue.verdictOf(2), "dropdrop");
    EXPECT_EQ(world.judge->heldPacketCount(), 0u);
    EXPECT_EQ(world.judged(), (std::vector<std::string>{"110", "101"}));
}

// A datagram between two sockets of this machine has confirmed its connection before its receiving end is
// judged: the connection is marked judged for that end only as its flow is let go there.
TEST(FlowJudge, ADatagramFromThisMachineMarksItsConnectionOnlyWhenItsReceiverIsLetHaveIt) {
    struct Case {
        const char* name;
        std::vector<pid_t> holders;
        std::uint32_t interface;
        const char* verdict;
        bool marked;
    };
    const Case cases[] = {
        {"over loopback, let go", {101}, 1, "accept", true},
        {"over loopback, a blocked program holding the socket", {101, 666}, 1, "refuse", false},
        {"from another machine", {101}, 2, "accept", false},
    };
    for (const Case& c : cases) {
        World world;
        world.sockets.open[5353] = socketFacts(20, 90);
        world.holders.shared[90] = c.holders;
        world.interface = c.interface;
        world.packet(1, received, std::nullopt);
        EXPECT_EQ(world.queue.verdictOf(1), c.verdict) << c.name;
        EXPECT_EQ(world.connections.receiverJudged.size(), c.marked ? 1u : 0u) << c.name;
        if (c.marked) {
            const FlowTuple& judged = world.connections.receiverJudged.front();
            EXPECT_TRUE(judged.local == received.tuple.remote && judged.localPort == received.tuple.remotePort &&
                        judged.remote == received.tuple.local && judged.remotePort == received.tuple.localPort)
                << c.name << ": the tuple as its sender's first packet went";
        }
    }
}

TEST(FlowJudge, AHolderWhoseVerdictIsNotToBeToldYetHoldsTheFlowUntilItIs) {
    for (const bool toldInTime : {true, false}) {
        World world;
        world.sockets.open[5353] = socketFacts(20, 90);
        world.holders.shared[90] = {101, 666};
        world.holders.untold = true;
        world.packet(1, received, std::nullopt);
        EXPECT_EQ(world.queue.verdictOf(1), "") << toldInTime;
        world.holders.untold = !toldInTime;
        world.later(FlowJudge::Limits{}.identificationLimit);
        EXPECT_EQ(world.queue.verdictOf(1), "refuse") << toldInTime;
        EXPECT_EQ(world.judged(), toldInTime ? (std::vector<std::string>{"101", "666"})
                                             : (std::vector<std::string>{"unidentified"}))
            << toldInTime;
    }
}

// An open inbound flow whose socket another program comes to hold (a child exec'd with it, a socket handed over)
// ends at the next look at the holders; its next datagram is judged anew by every holder. A later drop of any
// program the flow was judged by ends it too.
TEST(FlowJudge, AnOpenInboundFlowEndsWhenAProgramThatMayNotHaveItComesToHoldItsSocket) {
    struct Case {
        const char* name;
        FlowKey flow;
        std::vector<pid_t> later; // the programs holding its socket at the look
        bool ends;
        const char* next; // the next packet's verdict
    };
    const Case cases[] = {
        {"a blocked child inherits the socket", received, {101, 102, 666}, true, "refuse"},
        {"an allowed child inherits it", received, {101, 102, 103}, true, "accept"},
        {"a holder lets go of it", received, {101}, false, "accept"},
        {"nothing changes", received, {101, 102}, false, "accept"},
        // A connection is its accepted socket's, which the listener's new holders do not hold.
        {"a blocked child inherits a listener", served, {101, 102, 666}, false, "accept"},
    };
    for (const Case& c : cases) {
        World world;
        world.sockets.open[c.flow.tuple.localPort] =
            socketFacts(20, 90, c.flow.tuple.protocol == IPPROTO_TCP ? TCP_LISTEN : TCP_ESTABLISHED);
        world.holders.shared[90] = {101, 102};
        world.packet(1, c.flow, std::nullopt);
        ASSERT_EQ(world.queue.verdictOf(1), "accept") << c.name;
        world.holders.shared[90] = c.later;
        world.judge->sweep(world.now);
        EXPECT_EQ(world.judge->flowCount(true), c.ends ? 0u : 1u) << c.name;
        world.host->waitForReports();
        EXPECT_EQ(world.provider->closedCounts().size(), c.ends ? 2u : 0u) << c.name << ": its flows and its holders'";
        world.packet(2, c.flow, std::nullopt);
        EXPECT_EQ(world.queue.verdictOf(2), c.next) << c.name;
    }

    // Looked at by one pass per interval; a rule that later blocks a program the flow was judged by ends it.
    World world;
    world.sockets.open[5353] = socketFacts(20, 90);
    world.holders.shared[90] = {101, 102};
    world.packet(1, received, std::nullopt);
    world.judge->sweep(world.now);
    world.judge->sweep(world.now + FlowJudge::Limits{}.holderCheckInterval / 2);
    EXPECT_EQ(world.holders.listings, 1);
    world.provider->updateFlow(world.provider->flows.at(1), DataVerdict::dropVerdict(), TrafficDirection::inbound);
    world.judge->applyVerdictChanges(world.now);
    EXPECT_EQ(world.judge->flowCount(true), 0u);
    EXPECT_EQ(world.connections.ended.size(), 1u) << "what is still under way is dropped";
    world.host->waitForReports();
    EXPECT_EQ(world.provider->closedCounts().size(), 2u);
}

// The holders are looked at flow by flow, in the slices of a pass: many open flows of one socket cost each slice
// a lookup per flow it does, and all of them end once another program has come to hold the socket.
TEST(FlowJudge, ManyInboundFlowsOfOneSocketEndASliceAtATimeWhenAnotherProgramComesToHoldIt) {
    FlowJudge::Limits limits;
    limits.sweepSlice = 2;
    World world(true, limits);
    world.sockets.open[5353] = socketFacts(20, 90);
    world.holders.shared[90] = {101};
    constexpr std::uint32_t flowCount = 5;
    for (std::uint32_t peer = 0; peer < flowCount; ++peer) {
        world.packet(peer + 1, flowKey(IPPROTO_UDP, 5353, static_cast<std::uint16_t>(50000 + peer), true),
                     std::nullopt);
    }
    ASSERT_EQ(world.judge->flowCount(true), flowCount);
    world.holders.shared[90] = {101, 666};
    world.judge->beginSweep(world.now);
    int slices = 0;
    while (world.judge->hasWork()) {
        const int listings = world.holders.listings;
        const std::size_t open = world.judge->flowCount(true);
        world.judge->continueWork(world.now);
        ++slices;
        EXPECT_LE(world.holders.listings - listings, 2);
        EXPECT_LE(open - world.judge->flowCount(true), 2u);
    }
    EXPECT_EQ(slices, 3);
    EXPECT_EQ(world.holders.listings, static_cast<int>(flowCount));
    EXPECT_EQ(world.judge->flowCount(true), 0u);
    EXPECT_EQ(world.judge->statistics().holdersChanged, flowCount);
}

// With the delivery programs a flow let go clears its socket for the version of its record judged: a program
// added to the record ends the socket's open datagram flows at once, and their next packets are judged by the
// record as it is then. A listener's connections are its accepted sockets', and go on. The socket is forgotten as
// its last flow ends.
TEST(FlowJudge, AFlowLetGoClearsItsSocketAndAProgramAddedToItsRecordEndsItsDatagramFlows) {
    for (const FlowKey& flow : {received, served}) {
        const bool datagrams = flow.tuple.protocol == IPPROTO_UDP;
        World world(true, {}, true);
        world.sockets.open[flow.tuple.localPort] =
            socketFacts(20, 90, datagrams ? TCP_ESTABLISHED : TCP_LISTEN);
        world.holders.shared[90] = {101, 102};
        world.packet(1, flow, std::nullopt);
        ASSERT_EQ(world.queue.verdictOf(1), "accept");
        ASSERT_TRUE(world.delivery.cleared.contains(20));
        EXPECT_EQ(world.delivery.cleared[20], 2u) << "cleared for the record judged, two programs on it";

        world.holders.shared[90] = {101, 102, 666};
        world.judge->socketHoldersChanged(20, world.holders.recordFor(90).version, flow.tuple,
                                          datagrams ? 0 : TCP_LISTEN, world.now);
        EXPECT_EQ(world.judge->flowCount(true), datagrams ? 0u : 1u) << datagrams;
        world.packet(2, flowKey(flow.tuple.protocol, flow.tuple.localPort, 50001, true), std::nullopt);
        EXPECT_EQ(world.queue.verdictOf(2), "refuse") << datagrams;
        EXPECT_EQ(world.delivery.cleared.contains(20), !datagrams) << "forgotten with its last flow";
    }
}

// An accepted connection whose socket's record gains a program after its flow was judged is judged again for that
// program: one that may have it leaves the connection going, cleared for the record as it is now; one that may not
// ends it.
TEST(FlowJudge, AConnectionWhoseRecordGainsAProgramGoesOnOnlyIfItMayHaveIt) {
    for (const pid_t later : {103, 666}) {
        World world(true, {}, true);
        world.sockets.open[served.tuple.localPort] = socketFacts(20, 90, TCP_LISTEN);
        world.holders.shared[90] = {101};
        world.packet(1, served, std::nullopt);
        ASSERT_EQ(world.queue.verdictOf(1), "accept");
        // The accepted connection's own socket, its record the listener's and the new reader's.
        world.sockets.open[served.tuple.localPort] = socketFacts(30, 91, TCP_ESTABLISHED);
        world.holders.shared[91] = {101, later};
        world.judge->socketHoldersChanged(30, world.holders.recordFor(91).version, served.tuple, TCP_ESTABLISHED,
                                          world.now);
        EXPECT_EQ(world.judge->flowCount(true), later == 666 ? 0u : 1u) << later;
        EXPECT_EQ(world.delivery.cleared.contains(30), later != 666) << later;
        EXPECT_EQ(world.sockets.destroyed.contains(30), later == 666) << later;
    }
}

// An outbound datagram flow's answers go to every program on its socket's record: they are judged with its
// sender, and the socket is cleared for the record as it stands.
TEST(FlowJudge, AnOutboundDatagramFlowIsJudgedByEveryProgramThatReadsItsAnswers) {
    struct Case {
        const char* name;
        std::vector<pid_t> holders; // on the socket's record
        const char* verdict;
        std::vector<std::string> judged;
        bool laterDropped = false; // the other holder's verdict comes later, a drop
    };
    const Case cases[] = {
        {"a blocked program holds a copy", {101, 666}, "refuse", {"101", "666"}},
        {"an allowed program holds a copy", {101, 102}, "accept", {"101", "102"}},
        {"its sender alone", {101}, "accept", {"101"}},
        {"a program told blocked later holds a copy", {101, 110}, "refuse", {"101", "110"}, true},
    };
    for (const Case& c : cases) {
        World world(true, {}, true);
        world.provider->paused = {110};
        world.sockets.open[40000] = socketFacts(20, 90);
        world.senders.sockets[20] = sentBy(101);
        world.senders.sockets[20].sender.exeInode = 101; // the program its record names it by
        world.holders.shared[90] = c.holders;
        world.packet(1, lookup, 1000, World::Sender{20, 101});
        if (c.laterDropped) {
            world.resume(1, false);
        }
        EXPECT_EQ(world.queue.verdictOf(1), c.verdict) << c.name;
        EXPECT_EQ(world.judged(), c.judged) << c.name;
        // What the kernel keeps for the sender's next flows is its own verdict, never a reader's refusal.
        const auto decided = world.senders.decisions.find(101);
        EXPECT_TRUE(decided == world.senders.decisions.end() || decided->second) << c.name;
        if (c.verdict == std::string("accept")) {
            ASSERT_TRUE(world.delivery.cleared.contains(20)) << c.name;
            EXPECT_EQ(world.delivery.cleared[20], world.holders.recordFor(90).version) << c.name;
        }
    }
}

// A datagram of an allowed program's flow that the kernel would hand to another socket (bound to the flow's
// port, and perhaps connected to its peer, after the flow's own) is held back. A socket that has sent is judged for
// the flow by its record: let go, the flow is its from then on; refused, it is disconnected from the peer if it was
// connected to it, and the flow's datagrams are steered to the flow's own socket, which gets them again, and the
// flow goes on. A socket that never sent is treated so whoever made it: the flow's answers stay with the socket
// that asked.
TEST(FlowJudge, ASocketThatWouldTakeAnotherSocketsFlowIsJudgedForItByItsRecordOnceItHasSent) {
    struct Case {
        pid_t rider;
        bool sent;
        bool takes; // the flow is the rider's from then on
    };
    const Case cases[] = {{666, true, false}, {102, true, true}, {666, false, false}, {102, false, false}};
    for (const Case& c : cases) {
        for (const bool connected : {true, false}) {
            const std::string name = std::to_string(c.rider) + (c.sent ? ", sent" : ", silent") +
                                     (connected ? ", connected" : ", unconnected");
            World world(true, {}, true);
            world.sockets.open[40000] = socketFacts(20, 90);
            world.senders.sockets[20] = sentBy(101);
            world.packet(1, lookup, 1000, World::Sender{20, 101});
            ASSERT_EQ(world.queue.verdictOf(1), "accept");
            world.sockets.open[40000] = socketFacts(30, 91, connected ? TCP_ESTABLISHED : TCP_CLOSE);
            world.holders.shared[91] = {c.rider};
            if (c.sent) {
                world.senders.sockets[30] = sentBy(c.rider, connected);
            }
            world.judge->otherSocketReceived(lookup.tuple, 30, 1000, world.now);
            EXPECT_EQ(world.sockets.destroyed.contains(30), !c.takes && connected) << name;
            EXPECT_EQ(world.delivery.steered.contains(20), !c.takes) << name;
            EXPECT_EQ(world.senders.boundTo(lookup), c.takes ? 30u : 20u) << name;
            EXPECT_EQ(world.judge->flowCount(false), 1u) << name;
            EXPECT_EQ(world.judge->statistics().riders, 1u);
        }
    }
}

} // namespace
} // namespace halvern::netfilter::kernel
