#include "platform/netfilter/kernel/SocketDiagnostics.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace halvern::netfilter::kernel {
namespace {

// A TCP listener of this process on `address` (IPv4 or IPv6 text, "" for any of the family), as a case lays
// it out.
struct ListenerSpec {
    int family = AF_INET;
    std::string address;
    bool v6only = false;
    bool device = false; // bound to the loopback interface
};

class Listeners {
public:
    // Listening TCP sockets, or (SOCK_DGRAM) UDP sockets bound alike.
    explicit Listeners(int type = SOCK_STREAM) : type(type) {}
    ~Listeners() {
        for (const int fd : fds) {
            ::close(fd);
        }
    }

    // Whether it listens, on `port` (0 at first: the port the kernel chose is kept for the next ones).
    bool add(const ListenerSpec& spec) {
        const int fd = ::socket(spec.family, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        fds.push_back(fd);
        const int one = 1;
        const int v6only = spec.v6only ? 1 : 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        if (spec.family == AF_INET6 &&
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
            return false;
        }
        if (spec.device && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) {
            return false;
        }
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (spec.family == AF_INET) {
            auto& address = reinterpret_cast<sockaddr_in&>(storage);
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            if (!spec.address.empty() && ::inet_pton(AF_INET, spec.address.c_str(), &address.sin_addr) != 1) {
                return false;
            }
            length = sizeof address;
        } else {
            auto& address = reinterpret_cast<sockaddr_in6&>(storage);
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            if (!spec.address.empty() &&
                ::inet_pton(AF_INET6, spec.address.c_str(), &address.sin6_addr) != 1) {
                return false;
            }
            length = sizeof address;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
            (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
            return false;
        }
        if (port == 0) {
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
            port = ntohs(spec.family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                                : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
        }
        return true;
    }

    std::uint64_t inode(std::size_t index) const {
        struct stat status {};
        ::fstat(fds.at(index), &status);
        return status.st_ino;
    }

    std::uint16_t port = 0;

private:
    const int type;
    std::vector<int> fds;
};

IpAddress addressOf(int family, const char* text) {
    IpAddress address;
    address.family = family;
    ::inet_pton(family, text, address.bytes.data());
    return address;
}

// Which listener the kernel hands a new connection to, or none when that cannot be told: listeners are
// counted as the kernel counts them. The first listener is laid out first, so that a free port is found for
// the others.
TEST(SocketDiagnostics, TheSoleListenerIsTheOneTheKernelHandsANewConnectionTo) {
    const ListenerSpec any4{AF_INET, ""};
    const ListenerSpec loopback4{AF_INET, "127.0.0.1"};
    const ListenerSpec dualStack{AF_INET6, ""};
    const ListenerSpec any6only{AF_INET6, "", true};
    const ListenerSpec loopback6{AF_INET6, "::1", true};
    const ListenerSpec mapped{AF_INET6, "::ffff:127.0.0.1"};
    struct Case {
        const char* name;
        std::vector<ListenerSpec> listeners;
        bool ipv4 = true;         // the connection's family (to 127.0.0.1, else to ::1)
        std::optional<int> taker; // which listener takes it, when one alone does
    };
    const std::vector<Case> cases = {
        {"one on any IPv4 address", {any4}, true, 0},
        {"an IPv6-only one beside one on any IPv4 address", {any4, any6only}, true, 0},
        {"an IPv6-only one alone", {any6only}, true, std::nullopt},
        {"an IPv6-only one for an IPv6 connection", {any4, any6only}, false, 1},
        {"a dual-stack one alone", {dualStack}, true, 0},
        {"one on the address beside a dual-stack one on any", {dualStack, loopback4}, true, 1},
        {"one on the address beside one on any", {any4, loopback4}, true, 1},
        {"one on the address mapped beside one on any", {any4, mapped}, true, 1},
        {"one on another family's address beside one on any", {any4, loopback6}, true, 0},
        {"one on the IPv6 address beside one on any", {any6only, loopback6}, false, 1},
        {"two sharing the port on any", {any4, any4}, true, std::nullopt},
        {"a dual-stack one and one on any IPv4 address sharing the port",
         {any4, dualStack},
         true,
         std::nullopt},
        {"one bound to an interface", {ListenerSpec{AF_INET, "", false, true}}, true, std::nullopt},
    };
    SocketDiagnostics diagnostics;
    ASSERT_TRUE(diagnostics.valid());
    for (const Case& test : cases) {
        Listeners listeners;
        bool listening = true;
        for (const ListenerSpec& spec : test.listeners) {
            listening = listening && listeners.add(spec);
        }
        ASSERT_TRUE(listening) << test.name << ": " << std::strerror(errno);
        FlowTuple tuple;
        tuple.protocol = IPPROTO_TCP;
        tuple.local = test.ipv4 ? addressOf(AF_INET, "127.0.0.1") : addressOf(AF_INET6, "::1");
        tuple.remote = tuple.local;
        tuple.localPort = listeners.port;
        tuple.remotePort = 40000;
        const auto found = diagnostics.soleListener(tuple);
        const auto expected =
            test.taker ? std::optional(listeners.inode(static_cast<std::size_t>(*test.taker))) : std::nullopt;
        EXPECT_EQ(found ? std::optional(found->inode) : std::nullopt, expected) << test.name;
    }
}

// The port's one UDP socket that could have sent a datagram from 127.0.0.1, none when several could: those bound
// to that address or to every address count, those bound to another address do not.
TEST(SocketDiagnostics, ThePortsSoleSocketIsTheOneThatCouldHaveSentFromTheDatagramsAddress) {
    const ListenerSpec any4{AF_INET, ""};
    const ListenerSpec loopback4{AF_INET, "127.0.0.1"};
    const ListenerSpec other4{AF_INET, "127.0.0.2"};
    const ListenerSpec dualStack{AF_INET6, ""};
    const ListenerSpec loopback6{AF_INET6, "::1", true};
    struct Case {
        const char* name;
        std::vector<ListenerSpec> sockets;
        bool shared; // several could have sent it
    };
    const Case cases[] = {
        {"one on any address", {any4}, false},
        {"two on any address", {any4, any4}, true},
        {"one on the address, one on another", {loopback4, other4}, false},
        {"one on any address, one on the address", {any4, loopback4}, true},
        {"one on any IPv4 address, a dual-stack one", {any4, dualStack}, true},
        {"one on any IPv4 address, one on the IPv6 loopback", {any4, loopback6}, false},
    };
    SocketDiagnostics diagnostics;
    ASSERT_TRUE(diagnostics.valid());
    for (const Case& test : cases) {
        Listeners sockets(SOCK_DGRAM);
        for (const auto& spec : test.sockets) {
            ASSERT_TRUE(sockets.add(spec)) << test.name;
        }
        FlowTuple tuple;
        tuple.protocol = IPPROTO_UDP;
        tuple.local = addressOf(AF_INET, "127.0.0.1");
        tuple.localPort = sockets.port;
        tuple.remote = addressOf(AF_INET, "127.0.0.1");
        tuple.remotePort = 9;
        EXPECT_EQ(!diagnostics.solePortSocket(tuple).has_value(), test.shared) << test.name;
    }
}

} // namespace
} // namespace halvern::netfilter::kernel
