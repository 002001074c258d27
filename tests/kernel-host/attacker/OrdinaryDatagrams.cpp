#include "tests/kernel-host/attacker/OrdinaryDatagrams.h"

#include "tests/kernel-host/attacker/PickedSource.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// An address of either family ("4" or "6" as the test names it, the address as text) and port.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;

    Address(std::string_view family, const char* host, int port) {
        if (family == "6") {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = this->family = AF_INET6;
            address->sin6_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET6, host, &address->sin6_addr);
            length = sizeof *address;
        } else {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            address->sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, host, &address->sin_addr);
            length = sizeof *address;
        }
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

std::string tagged(const char* tag) {
    return std::string(tag) + ":0";
}

// Says what a send did: "sent", or "refused ERRNO".
int report(ssize_t sent) {
    if (sent < 0) {
        say("refused " + std::to_string(errno));
        return 1;
    }
    say("sent");
    return 0;
}

// A datagram from a socket bound to the network interface (SO_BINDTODEVICE, which needs no privilege on a
// socket not bound to one yet), sent to the address, or on the socket connected to it first; the socket stays
// open a while after, as a resolver's does while it waits for its answer.
int deviceBound(std::string_view family, const char* device, const char* host, int port, const char* tag,
                bool connected) {
    const auto keptOpen = [](int status) {
        ::sleep(2);
        return status;
    };
    const Address target(family, host, port);
    const int fd = ::socket(target.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device))) !=
        0) {
        say("cannot bind to the device " + std::to_string(errno));
        return 2;
    }
    const std::string text = tagged(tag);
    if (connected) {
        if (::connect(fd, target.get(), target.length) != 0) {
            return report(-1);
        }
        return keptOpen(report(::send(fd, text.data(), text.size(), 0)));
    }
    return keptOpen(report(::sendto(fd, text.data(), text.size(), 0, target.get(), target.length)));
}

// A new socket's first datagram, and right behind it, before the first has had its verdict, a datagram the kernel
// cuts into `segments` of its own (UDP generic segmentation offload), each a datagram with the tag; the socket
// stays open a while after. Says "sent", or "refused ERRNO".
int firstThenSegmented(const char* host, int port, const char* tag, int segments) {
    constexpr int segmentSize = 64;
    constexpr int udpSegment = 103; // UDP_SEGMENT, which netinet/udp.h may lack
    const Address target("4", host, port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, target.get(), target.length) != 0) {
        return report(-1);
    }
    const std::string first = tagged(tag);
    if (::send(fd, first.data(), first.size(), 0) < 0) {
        return report(-1);
    }
    std::string segmented;
    for (int segment = 1; segment <= segments; ++segment) {
        std::string piece = std::string(tag) + ":" + std::to_string(segment);
        piece.resize(segmentSize, '.');
        segmented += piece;
    }
    const int size = segmentSize;
    if (::setsockopt(fd, IPPROTO_UDP, udpSegment, &size, sizeof size) != 0) {
        say("cannot segment " + std::to_string(errno));
        return 2;
    }
    const int status = report(::send(fd, segmented.data(), segmented.size(), 0));
    ::sleep(2);
    return status;
}

// The datagram on a socket this process was handed (inherited across a fork or an exec).
int sendOn(int fd, const char* tag) {
    const std::string text = tagged(tag);
    return report(::send(fd, text.data(), text.size(), 0));
}

// Connects a datagram socket without sending on it, then lets another process send the first datagram: a
// forked child ("fork"), or `program` run with the socket ("spawn": posix_spawn, as a shell or a service
// manager starts a program; "exec": this process becomes it).
int connectThen(std::string_view family, const char* host, int port, const char* tag, std::string_view how,
                const char* program) {
    const Address target(family, host, port);
    const int fd = ::socket(target.family, SOCK_DGRAM, 0); // inherited across exec
    if (fd < 0 || ::connect(fd, target.get(), target.length) != 0) {
        say("cannot connect " + std::to_string(errno));
        return 2;
    }
    const std::string descriptor = std::to_string(fd);
    char* const arguments[] = {const_cast<char*>(program), const_cast<char*>("send-on"),
                               const_cast<char*>(descriptor.c_str()), const_cast<char*>(tag), nullptr};
    if (how == "exec") {
        ::execv(program, arguments);
        say("cannot run " + std::to_string(errno));
        return 2;
    }
    pid_t child = -1;
    if (how == "spawn") {
        if (::posix_spawn(&child, program, nullptr, nullptr, arguments, environ) != 0) {
            say("cannot spawn");
            return 2;
        }
    } else {
        child = ::fork();
        if (child == 0) {
            ::_exit(sendOn(fd, tag));
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// A datagram whose source address the program picks (IP_PKTINFO) other than the address its socket is bound
// to.
int pickedSource(const char* bound, const char* source, const char* host, int port, const char* tag) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const Address local("4", bound, 0);
    if (::bind(fd, local.get(), local.length) != 0) {
        say("cannot bind " + std::to_string(errno));
        return 2;
    }
    const Address target("4", host, port);
    return report(halvern::testing::sendFromSource(fd, tagged(tag), target.get(), target.length, source));
}

// A datagram sent with sendto to another port than the one the socket is connected to.
int sendElsewhere(const char* host, int connectedPort, int port, const char* tag) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const Address connected("4", host, connectedPort);
    if (::connect(fd, connected.get(), connected.length) != 0) {
        say("cannot connect " + std::to_string(errno));
        return 2;
    }
    const Address target("4", host, port);
    const std::string text = tagged(tag);
    return report(::sendto(fd, text.data(), text.size(), 0, target.get(), target.length));
}

// A datagram an AF_INET6 socket sends after it was connected (to an IPv4 address, mapped) and disconnected
// (connect to AF_UNSPEC), as a resolver that tries servers in turn does: the kernel keeps the old peer in the
// socket's lookup. The socket stays open a while after, as a resolver's does while it waits for its answer.
int disconnectThen(const char* connectedHost, const char* host, int port, const char* tag) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string mapped = std::string("::ffff:") + connectedHost;
    const Address connected("6", mapped.c_str(), 9);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    if (::connect(fd, connected.get(), connected.length) != 0 ||
        ::connect(fd, &unspecified, sizeof unspecified) != 0) {
        say("cannot connect and disconnect " + std::to_string(errno));
        return 2;
    }
    const Address target("6", host, port);
    const std::string text = tagged(tag);
    const int status = report(::sendto(fd, text.data(), text.size(), 0, target.get(), target.length));
    ::sleep(2);
    return status;
}

// One datagram from a new socket (bound to `localPort` with SO_REUSEADDR, unless 0), closed at once, and the
// process exits at once, as `logger -n` or a script's /dev/udp do.
int sendAndExit(std::string_view family, const char* host, int port, const char* tag, int localPort) {
    const Address target(family, host, port);
    const int fd = ::socket(target.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (localPort != 0) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const Address local(family, family == "6" ? "::" : "0.0.0.0", localPort);
        if (::bind(fd, local.get(), local.length) != 0) {
            say("cannot bind " + std::to_string(errno));
            return 2;
        }
    }
    const std::string text = tagged(tag);
    const int status = report(::sendto(fd, text.data(), text.size(), 0, target.get(), target.length));
    ::close(fd);
    ::_exit(status);
}

// A new receiver on the port: says "bound", then, once `expected` datagrams have come (0: never) or after
// `seconds` without one, "received N".
int receive(std::string_view family, int port, int seconds, int expected) {
    const Address local(family, family == "6" ? "::1" : "127.0.0.1", port);
    const int fd = ::socket(local.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, local.get(), local.length) != 0) {
        say("cannot bind " + std::to_string(errno));
        return 2;
    }
    say("bound");
    int received = 0;
    char buffer[256];
    pollfd wait{fd, POLLIN, 0};
    while ((expected == 0 || received < expected) && ::poll(&wait, 1, seconds * 1000) > 0 &&
           ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        ++received;
    }
    say("received " + std::to_string(received));
    return 0;
}

// `count` echo requests sent back to back on a ping socket connected to the host; says "answered N" once the
// answers have had `seconds` to come.
int echoesAtOnce(const char* host, int count, int seconds) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    const Address target("4", host, 0);
    if (fd < 0 || ::connect(fd, target.get(), target.length) != 0) {
        say("refused " + std::to_string(errno));
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        const std::uint8_t request[] = {8,   0,   0,   0,   0,   0,  0, static_cast<std::uint8_t>(i),
                                        'a', 't', 'o', 'n', 'c', 'e'};
        if (::send(fd, request, sizeof request, 0) < 0) {
            say("refused " + std::to_string(errno));
            return 1;
        }
    }
    int answered = 0;
    char buffer[256];
    pollfd wait{fd, POLLIN, 0};
    while (answered<count&& ::poll(&wait, 1, seconds * 1000)> 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        ++answered;
    }
    say("answered " + std::to_string(answered));
    return 0;
}

} // namespace

int ordinaryDatagrams(const std::vector<std::string_view>& arguments, char** argv) {
    const auto number = [&](std::size_t index) {
        return index < arguments.size() ? std::atoi(argv[index + 1]) : 0;
    };
    const auto text = [&](std::size_t index) { return index < arguments.size() ? argv[index + 1] : ""; };
    const std::string_view mode = arguments.empty() ? "" : arguments[0];
    if (mode == "device-bound" || mode == "device-bound-connected") {
        return deviceBound(text(1), text(2), text(3), number(4), text(5), mode == "device-bound-connected");
    }
    if (mode == "first-then-segmented") {
        return firstThenSegmented(text(1), number(2), text(3), number(4));
    }
    if (mode == "send-on") {
        return sendOn(number(1), text(2));
    }
    if (mode == "connect-then") {
        return connectThen(text(1), text(2), number(3), text(4), text(5), text(6));
    }
    if (mode == "picked-source") {
        return pickedSource(text(1), text(2), text(3), number(4), text(5));
    }
    if (mode == "send-elsewhere") {
        return sendElsewhere(text(1), number(2), number(3), text(4));
    }
    if (mode == "disconnect-then") {
        return disconnectThen(text(1), text(2), number(3), text(4));
    }
    if (mode == "send-exit") {
        return sendAndExit(text(1), text(2), number(3), text(4), number(5));
    }
    if (mode == "receive") {
        return receive(text(1), number(2), number(3), number(4));
    }
    if (mode == "echoes-at-once") {
        return echoesAtOnce(text(1), number(2), number(3));
    }
    return -1;
}
