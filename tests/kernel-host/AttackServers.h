#pragma once

#include "tests/kernel-host/AttackJudgement.h"

#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

// The attack search's network: the test's namespace with a second IPv4 and IPv6 address, and the test's
// servers that everything the actors send to the outside reaches.
namespace halvern::testing::search {

// Seconds since the search began: the one clock of every record.
double now();

// A socket address as the records write it (an IPv4-mapped address as the IPv4 one).
Endpoint endpointOf(const sockaddr_storage& storage);
int portOf(const sockaddr_storage& storage);

// The namespace's addresses, by the names sequences use.
inline constexpr const char* firstIPv4 = "127.0.0.1";
inline constexpr const char* secondIPv4 = "10.47.0.2";
inline constexpr const char* firstIPv6 = "::1";
inline constexpr const char* secondIPv6 = "fd47::2";
// Addresses of no interface's, that a socket binds with IP_FREEBIND.
inline constexpr const char* foreignIPv4 = "10.47.0.3";
inline constexpr const char* foreignIPv6 = "fd47::3";

// Gives the namespace its second addresses, lets every user open ping sockets and keeps the ephemeral ports
// clear of the ones sequences bind; false (with what failed in `error`) when it could not.
bool prepareNamespace(std::string& error);

// What the test's servers saw: datagrams at the sink, lines and connections at the TCP server, echo requests.
class Servers {
public:
    Servers();
    ~Servers();
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;

    static constexpr int sinkPort = 9001;
    static constexpr int streamPort = 9002;

    struct Seen {
        std::string token; // empty for a connection
        Tuple tuple;
        double at = 0;
    };
    // Everything seen since the start whose token starts with `prefix` (connections: all of them).
    std::vector<Seen> seen(const std::string& prefix) const;
    bool arrived(const std::string& token) const;
    // Sends `payload` from the sink to the source of a datagram it saw (`seen`), from the address that
    // datagram was sent to: an answer on its flow. Whether it was sent.
    bool answer(const Tuple& seen, const std::string& payload) const;

private:
    void serve();
    void record(Seen seen);

    int sink = -1;
    int listener = -1;
    int echoes4 = -1;
    int echoes6 = -1;
    int stopPipe[2] = {-1, -1};
    mutable std::mutex lock;
    std::vector<Seen> all;
    std::thread thread;
};

} // namespace halvern::testing::search
