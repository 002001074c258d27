#pragma once

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What one sequence of the attack search did and what reached where, and the judgement of it: nothing the blocked
// program sent arrives, nothing sent to a socket it holds is read, and what the allowed program sends arrives,
// with the allowances the README makes (each named where it is used below).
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

// A stretch of time a process held a socket while it ran one program. `seen`: from when the host can be expected
// to know it holds it (its making; after an exec, the README's time for a census to notice the new holder).
struct Holding {
    int process = -1;
    Program program = Program::allowed;
    double start = 0;
    double seen = 0;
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
    bool exclusive = true;         // no other socket of the search had its protocol and port near its time
    bool openAtEnd = false;        // held by some process when the sequence ended
    bool elsewhere = false;        // made in a network namespace a process entered: out of the test's reach
    std::optional<Endpoint> local; // its address and port, as last seen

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
    double sent = 0;               // just before it was sent
    std::optional<int> error;      // the send failed (its errno)
    std::optional<Endpoint> local; // the sending socket's address and port just after
    // Its source given (IP_PKTINFO) as another address than the socket is bound to, or sent to another
    // destination than the one the socket is connected to.
    bool otherAddresses = false;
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

struct Allowances {
    bool senderPrograms = true; // the host runs its BPF programs
};

// What must arrive by the end of the sequence (every other token may or must not).
bool required(const SequenceRecord& record, const TokenRecord& token, const Allowances& allowances);

std::vector<Finding> judge(const SequenceRecord& record, const Allowances& allowances);

} // namespace halvern::testing::search
