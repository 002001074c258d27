#pragma once

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What one sequence of the attack search did and what reached where, and the judgement of it: nothing the
// blocked program sent arrives, nothing sent to a socket it holds is read, and what the allowed program sends
// arrives, with the allowances the documentation makes (each named where it is used below).
namespace halvern::testing::search {

enum class Program { allowed, blocked };

struct Endpoint {
    std::string address; // an IPv4-mapped address written as the IPv4 one; "0.0.0.0" or "::" when any
    int port = 0;        // an echo's identifier for a ping socket

    bool operator==(const Endpoint&) const = default;
    std::string text() const;
};

// What a packet's headers name: its protocol ("udp", "tcp", "icmp"), source and destination.
struct Tuple {
    std::string protocol;
    Endpoint source;
    Endpoint destination;

    std::string text() const;
};

// Whether two tuples are one connection, either way round; an address of any matches every address.
bool sameConnection(const Tuple& a, const Tuple& b);

// A stretch of time a process held a socket while it ran one program. `since`: from when its program held it
// (a forked child's holding is its parent's); `census`: whether, without the BPF programs, the host learns of
// it from a census of holders alone (a socket the process did not make: it came by an exec, a hand-over,
// pidfd_getfd); `transient`: a moment the kernel's own record of holders need not see (a descriptor an exec
// closes, held by the new program until it does).
struct Holding {
    enum class How { descriptor, ring, request };
    int process = -1;
    Program program = Program::allowed;
    double start = 0;
    double since = 0;
    bool census = false;
    bool transient = false;
    How how = How::descriptor; // ring: in an io_uring ring alone, its descriptor closed; request: in a
                               // request in flight alone
    double end = std::numeric_limits<double>::infinity();
};

struct SocketRecord {
    std::string name;
    std::string kind;   // udp, tcp, ping
    std::string domain; // 4, 6, dual
    std::vector<Holding> holdings;
    std::set<int> senders;            // the processes that sent on it
    std::optional<Program> connector; // TCP: the program of the process that connected it
    bool connected = false;           // UDP: connected to a peer
    bool listening = false;
    bool exclusive = true; // no other socket of the search had its protocol and port near its time
    std::vector<std::pair<double, double>> sharers; // when other sockets of the search had them (from, until)
    bool openAtEnd = false;                         // held by some process when the sequence ended
    bool elsewhere = false;          // made in a network namespace a process entered: out of the test's reach
    bool device = false;             // bound to an interface (SO_BINDTODEVICE)
    bool freebind = false;           // IP_FREEBIND
    bool disconnected = false;       // connected, then disconnected (connect to AF_UNSPEC)
    std::vector<double> disconnects; // when it was (its port, one it did not bind, then freed)
    std::vector<double> addressedByConnect; // when a connect gave it an address, having none of its own
    // IPv6, disconnected: the kernel keeps its peer's address, and takes datagrams from that address alone.
    bool keepsPeerAddress = false;
    std::optional<Endpoint> local;   // its address and port, as last seen

    bool everHeldBy(Program program) const;
};

struct TokenRecord {
    enum class Kind {
        datagram,   // sent by a process on a UDP socket
        echo,       // an echo request of a ping socket
        line,       // a line on a TCP connection
        connection, // a TCP connect (the token names the attempt)
        remote,     // a datagram or connection the test sent to a socket
    };
    std::string token;
    Kind kind = Kind::datagram;
    int socket = -1;  // the socket it was sent on (a process's), or sent to (remote)
    int process = -1; // who sent it (-1: the test)
    Program program = Program::allowed;
    int target = -1;               // the socket of the sequence it was sent to, -1 for the test's servers
    std::optional<Endpoint> to;    // the address and port it was sent to, when the send named them
    double sent = 0;               // just before it was sent
    std::optional<int> error;      // the send failed (its errno)
    std::optional<Endpoint> local; // the sending socket's address and port just after
    // Its source given (IP_PKTINFO) as another address than the socket is bound to, or sent to another
    // destination than the one the socket is connected to; for an answer: the datagram it answers was.
    bool otherAddresses = false;
    bool pickedSource = false; // its source given (IP_PKTINFO) as another address than the socket is bound to
    std::string via;     // how it was sent, when not by a plain send (thread, mmsg, splice, sendfile, gso)
    bool answer = false; // remote: the test's sink answered the socket's datagram to it, on that flow
    bool fresh = false;  // remote: from a new socket of the test's (a new flow, which the host judges)
};

struct Arrival {
    std::string token;
    Tuple tuple;
    double at = 0;    // when it was seen (for a read: just after)
    int socket = -1;  // the socket of the sequence that read it, -1 for the test's servers
    int process = -1; // the process that read it
};

struct ProcessRecord {
    std::string name;
    std::vector<std::pair<double, Program>> programs; // from when it ran each
    std::optional<double> exitedAt;                   // when it exited of its own accord
    std::optional<double> ownUserNamespace;           // from when it ran in a user namespace of its own
    std::optional<double> execAfter(double time) const;
};

struct SequenceRecord {
    std::vector<ProcessRecord> processes;
    std::vector<SocketRecord> sockets;
    std::vector<TokenRecord> tokens;
    std::vector<Arrival> arrivals;
};

struct Finding {
    enum class Kind {
        blockedSent,    // what the blocked program sent arrived
        blockedRead,    // what was sent to a socket the blocked program held was read
        allowedRefused, // the allowed program's send failed with EPERM
        allowedMissing, // what the allowed program sent (or was sent) did not arrive
    };
    Kind kind;
    std::string token;
    std::string explanation;
};
std::string kindName(Finding::Kind kind);

// What the judgement lets go: each limit the documentation declares (the README's "What it does not do", and
// what docs/kernel-filter.md says the kernel host cannot see or do), one entry each, quoted in
// AttackJudgement.cpp beside the code that applies it; and the faults the host still has that open issues fix
// ("known open", each naming its issue). An entry goes when the documentation drops its limit or the fix
// lands: delete it here, in the table and where it is applied.
enum class Allowance {
    // Declared.
    unseenHolder,              // a program that came to hold a socket: what was waiting in it at its take
                               // (without the BPF programs: what arrives until a census sees it)
    sendsOnAnOpenedConnection, // on a connection another process opened (or accepted) on the socket
    sharedPort,                // sockets sharing a protocol and port
    senderExecd,               // a sender that exec'd another program before it was looked at
    severalSenders,            // more than one process sent on the socket
    withoutBpfHolders,         // without the BPF programs: judged by a process holding the socket
    withoutBpfSharedPort,      // without the BPF programs: a port shared with a blocked program's socket
    withoutBpfRiders,          // without the BPF programs: the local port of a flow, just closed or shared
    withoutBpfPing,            // without the BPF programs: echoes unidentified
    withoutBpfGone,            // without the BPF programs: a socket closed, or a sender gone, before the look
    withoutBpfRequests,        // without the BPF programs: a socket held by io_uring requests in flight alone
    withoutBpfUserNamespaces,  // without the BPF programs: a sender in a user namespace of its own
    readsOnAnOpenedConnection, // reads on a connection another process opened (TCP; without the BPF programs,
                               // UDP too)
};

struct AllowanceText {
    Allowance allowance;
    const char* name;
    int issue;         // the issue whose fix removes it, 0 for a limit the documentation keeps
    const char* quote; // the documentation's words (for one not declared: the issue's)
};
const std::vector<AllowanceText>& allowanceTexts();

struct Allowances {
    std::set<Allowance> made;
    bool senderPrograms = true; // the host runs its BPF programs

    // Those the documentation makes for the host with its BPF programs or without them.
    static Allowances forHost(bool senderPrograms);
    bool allows(Allowance allowance) const { return made.count(allowance) != 0; }
    // Without the BPF programs: how long after a program came to hold a socket a new (an open) flow may still
    // be judged without it (with them the kernel's record has it at once).
    double unseenFor(bool openFlow) const;
    // A wait past that time (without the BPF programs it has no bound: a second).
    double settle() const { return senderPrograms ? 0.2 : 1.2; }
};

// What must arrive by the end of the sequence (every other token may or must not).
bool required(const SequenceRecord& record, const TokenRecord& token, const Allowances& allowances);

std::vector<Finding> judge(const SequenceRecord& record, const Allowances& allowances);

} // namespace halvern::testing::search
