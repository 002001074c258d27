#pragma once

#include "platform/netfilter/kernel/FlowSenderRecord.h"
#include "platform/netfilter/kernel/FlowTuple.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

struct flow_senders_bpf;
struct bpf_link;
struct ring_buffer;

namespace halvern::netfilter::kernel {

class ExecPrograms;

// One process instance, as the kernel saw it act: a pid is reused and a process may exec another program,
// so it is named by its thread-group id, its start time and the file it ran.
struct SenderProcess {
    pid_t pid = 0;  // thread-group id
    pid_t tid = 0;  // the thread that connected or sent
    std::uint32_t uid = 0;
    std::uint64_t startTime = 0;    // nanoseconds since boot
    std::uint64_t exeDevice = 0;    // as stat() gives st_dev
    std::uint64_t exeInode = 0;     // 0 when it ran no file (a kernel thread)

    friend bool operator==(const SenderProcess&, const SenderProcess&) = default;
};

// Who connected or sent on one socket, as the flow-sender programs recorded it in the acting thread.
struct SocketSenders {
    SenderProcess sender;  // the last connector or addressed sender, else the first sender
    bool connected = false; // `sender` connected the socket (its later sends ran no hook)
    bool hooked = false;    // `sender` was recorded before its packet was made (a connect or an addressed send)
    std::uint64_t sends = 0;
    bool shared = false;    // another process sent on the socket too: who sent which packet is unknown
};

// A datagram or ping socket's record as it stood when the socket closed, kept for the packets it sent that
// still wait for the host.
struct ReleasedSocket {
    std::uint64_t cookie = 0;
    SocketSenders senders;
    bool ambiguous = false; // another process's socket closed on the same port shortly before: either sent
};

// Who sent a datagram or echo flow's packets, as the kernel recorded it in the sending thread before the
// first of them reached the host's rules.
struct FlowSend {
    SenderProcess sender;             // the process that sent the first packet recorded
    std::uint64_t cookie = 0;         // its socket
    std::uint32_t interface = 0;      // the interface it left by
    std::uint32_t boundInterface = 0; // the interface its socket is bound to, 0 when none
    bool shared = false; // another process or socket sent a packet of the flow too: whose is whose is unknown
};

// A TCP connection the kernel let through for a process the host had judged allowed, as the kernel handed it
// over when its first packet left: everything the host files it by, however soon it ends.
struct DecidedConnection {
    FlowTuple tuple; // outbound: local is this machine's end
    std::uint64_t cookie = 0;
    SenderProcess sender;
    std::array<std::uint8_t, 32> token{}; // the sender's audit token, as the host gave it with its verdict
};

// The kernel's records of who connects and sends, its in-kernel verdicts on known processes, and the sockets
// the flows it lets go are bound to. A socket's records are found by what its packets show (socket_port_of the
// protocol and local port, whatever the socket's family).
class SenderRecords {
public:
    virtual ~SenderRecords() = default;
    virtual std::optional<SocketSenders> sendersOf(std::uint64_t cookie) = 0;
    // The cookie of the ping socket whose echo identifier this is.
    virtual std::optional<std::uint64_t> pingSocket(const socket_port& identifier) = 0;
    // The record of the datagram or ping socket that last closed on this local port (an echo's identifier),
    // while it is recent enough to stand for the packets still waiting.
    virtual std::optional<ReleasedSocket> released(const socket_port& port) = 0;
    // Asks to be told, among the noticed sockets, when a send on this socket, or its closing, is recorded; until
    // the socket sends or closes, or `stopAwaiting`.
    virtual void awaitSend(std::uint64_t cookie) = 0;
    virtual void stopAwaiting(std::uint64_t cookie) = 0;
    // From now on the packets of the datagram or echo flow (`flow`'s local end is this machine's) leave only from
    // this socket: another's go no further unless their process is one let go in the kernel, and are noticed.
    // False when the kernel did not take it. Each flow has an entry of its own, under bindingKeyOf(flow): binding,
    // sealing or releasing one touches no other flow's.
    virtual bool bindFlow(const FlowTuple& flow, std::uint64_t cookie) = 0;
    // The bound flow has ended: none of its packets leave, whichever socket sends them, until it is bound again
    // or released (once nothing of its connection can still be on its way).
    virtual void sealFlow(const FlowTuple& flow) = 0;
    virtual void releaseFlow(const FlowTuple& flow) = 0;
    // From now on the process's connects and sends are allowed (TCP connections without waiting for the host,
    // handed over with `token`) or refused in the kernel. False when the kernel did not take it.
    virtual bool decide(const SenderProcess& process, bool allow, std::span<const std::uint8_t> token) = 0;
    // Forgets every decision; false when some could not be removed.
    virtual bool forgetDecisions() = 0;
    // The record of the sends of the datagram or echo flow (its local end this machine's, as its packet shows
    // it), taken away: the next packet of the flow that waits for the host has its own, if it has one.
    // Nothing when the kernel recorded none (its sender's share was used up, or it was sent before the
    // programs were loaded).
    virtual std::optional<FlowSend> takeSend(const FlowTuple& flow) = 0;
    // Removes the records of sends whose packets never came to the host (dropped on their way), a slice of at
    // most `most` records looked at; whether a look at every record has ended with it.
    virtual bool removeStaleSends(std::size_t most) = 0;
};

// The flow-sender BPF programs (cgroup connect, sendmsg, sock_create, sock_release, sock_ops and
// egress hooks at the root of the cgroup v2 hierarchy, the sock_send_length and inet_sock_set_state
// tracepoints, and a netfilter hook of the host's namespace at its output), loaded for one host and acting in
// its network namespace only: they record who connects and sends on each socket, who sent each datagram
// flow's packets that may wait for the host, keep a closed datagram
// socket's record for its waiting packets, carry out the host's verdicts on known processes before any packet
// is made, hand the host each connection they let through, and let a bound flow's packets leave from its
// socket only. On a kernel without netfilter programs (before 6.4) the flows' sends are not recorded: their
// senders are found through their sockets. Used by the host's thread.
class FlowSenders : public SenderRecords {
public:
    // Nothing (with the reason) when the build has no BPF programs or the kernel refuses them.
    // `loopbackQueued`: the host's rules send loopback traffic's first packets to the flow queues too.
    // `execs`: the host's table of the program each process exec'd, which every process is judged by.
    static std::unique_ptr<FlowSenders> attach(std::uint64_t networkNamespaceCookie, bool loopbackQueued,
                                               std::string& error, const ExecPrograms* execs = nullptr);
    ~FlowSenders() override;
    FlowSenders(const FlowSenders&) = delete;
    FlowSenders& operator=(const FlowSenders&) = delete;

    std::optional<SocketSenders> sendersOf(std::uint64_t cookie) override;
    std::optional<std::uint64_t> pingSocket(const socket_port& identifier) override;
    std::optional<ReleasedSocket> released(const socket_port& port) override;
    void awaitSend(std::uint64_t cookie) override;
    void stopAwaiting(std::uint64_t cookie) override;
    bool bindFlow(const FlowTuple& flow, std::uint64_t cookie) override;
    void sealFlow(const FlowTuple& flow) override;
    void releaseFlow(const FlowTuple& flow) override;
    bool decide(const SenderProcess& process, bool allow, std::span<const std::uint8_t> token) override;
    bool forgetDecisions() override;
    std::optional<FlowSend> takeSend(const FlowTuple& flow) override;
    bool removeStaleSends(std::size_t most) override;

    // Whether flows' sends are recorded (the kernel took the netfilter programs).
    bool recordsSends() const { return sendRecorders[0] >= 0; }

    // What the programs hand the host.
    struct RecordHandler {
        // An awaited socket sent or closed, or a ping socket is newly recorded (`ping`: its identifier).
        std::function<void(std::uint64_t cookie, std::optional<socket_port> ping, bool closed)> sent;
        std::function<void(const DecidedConnection&)> decided;
        // A packet of a bound flow (local end first, as it left) from another socket was stopped, or let go as a
        // process's the host let go in the kernel.
        std::function<void(const FlowTuple& flow, std::uint64_t cookie, std::uint32_t uid)> otherSocket;
    };
    // Readable when the programs have handed records over.
    int recordFd() const;
    // Hands over, without blocking, every record written so far, in the order written.
    void takeRecords(const RecordHandler& handler);
    // Records the programs could not hand over (the ring buffer was full): their connections waited for the
    // host instead, their sockets' notices are missed.
    std::uint64_t lostRecords() const;
    // The map of the datagram flows bound to their sockets, for the host's delivery programs to share.
    int boundFlows() const { return flowMap; }

private:
    FlowSenders() = default;
    static int record(void* context, void* data, std::size_t size);

    // A record of a send taken or removed: counted against its user's share no more.
    void noteTaken(std::uint32_t uid);

    flow_senders_bpf* programs = nullptr;
    bpf_link* links[12] = {};
    int sendRecorders[2] = {-1, -1}; // the netfilter links, IPv4 and IPv6
    ring_buffer* records = nullptr;
    const RecordHandler* recordHandler = nullptr; // during takeRecords()
    int senderMap = -1;
    int pingMap = -1;
    int releasedMap = -1;
    int awaitedMap = -1;
    int flowMap = -1;
    int verdictMap = -1;
    int sendMap = -1;
    int takenMap = -1;
    std::unordered_map<std::uint32_t, std::uint64_t> sendsTaken; // by user, as the kernel is told them
    std::vector<std::uint8_t> staleWalk; // the batch position of the look at every record of sends under way
    bool staleWalking = false;
};

// The kernel's key of a datagram or echo flow's binding to its socket, and the flow a key names (its addresses
// as its packets have them): what the programs, the host and its tests all key bindings by.
flow_key bindingKeyOf(const FlowTuple& flow);
FlowTuple flowOf(const flow_key& key);

// The cookie of this process's network namespace; nothing when the kernel does not tell.
std::optional<std::uint64_t> networkNamespaceCookie();

} // namespace halvern::netfilter::kernel
