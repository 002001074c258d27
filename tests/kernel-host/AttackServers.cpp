/*
 * Sets up the test's network namespace and runs the servers the search's actors send to: a UDP
 * sink, a TCP line server, and raw ICMP sockets that watch echo requests. The constructor opens
 * and binds every socket, then starts one thread running serve. That thread polls them all plus a
 * stop pipe, decodes "HT TOKEN" payloads and records each arrival with its flow tuple and time
 * under the mutex. seen, arrived and answer are called from other threads while serve runs; the
 * destructor signals the pipe and joins the thread before closing any descriptor.
 */
#include "tests/kernel-host/AttackServers.h"

#include "tests/end-to-end/support/Programs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::testing::search {
namespace {

std::string addressText(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (storage.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    } else if (storage.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address)) {
            ::inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &address, text, sizeof text);
        }
    }
    return text;
}

// Wraps a bare address taken from IPV6_PKTINFO so it goes through the same mapped-address rule as
// a full socket address.
std::string addressText(const in6_addr& address) {
    sockaddr_storage storage{};
    storage.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr = address;
    return addressText(storage);
}

// The token of "HT TOKEN" (after `skip` bytes), empty when there is none.
std::string tokenIn(const char* data, std::size_t length, std::size_t skip = 0) {
    // At least one byte past "HT " is needed: with skip 8 and length 11 only "HT " fits, so the
    // token is empty.
    if (length <= skip + 3) {
        return {};
    }
    std::string text(data + skip, length - skip);
    // Only trailing newlines and carriage returns are stripped, so "HT abc\r\n" yields "abc";
    // other whitespace stays in the token.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // rfind at position 0 is a prefix test; a payload not starting with "HT " gives an empty
    // token, which callers record as "-".
    return text.rfind("HT ", 0) == 0 ? text.substr(3) : std::string();
}

// Failures are appended to error rather than thrown, so prepareNamespace can report every step
// that failed.
void writeFile(const std::string& path, const std::string& text, std::string& error) {
    std::ofstream file(path);
    file << text;
    // Flushing before the check makes a write that the proc file rejects show in the stream state
    // here.
    file.flush();
    if (!file) {
        error += "cannot write " + path + "; ";
    }
}

} // namespace

// The origin is fixed on the first call, so that call returns about zero; the function-local
// static makes its initialization thread-safe.
double now() {
    static const auto origin = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
}

// Any family other than AF_INET is read as sockaddr_in6, so callers pass only those two.
int portOf(const sockaddr_storage& storage) {
    return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

Endpoint endpointOf(const sockaddr_storage& storage) {
    return {addressText(storage), portOf(storage)};
}

// Every ip command and sysctl write is tried even after an earlier one fails; the result is true
// only when none added to error.
bool prepareNamespace(std::string& error) {
    error.clear();
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"address", "add", std::string(secondIPv4) + "/32", "dev", "lo"},
             {"-6", "address", "add", std::string(secondIPv6) + "/128", "dev", "lo", "nodad"}}) {
        const auto run = runProgram("/usr/sbin/ip", arguments);
        if (run.exitStatus != 0) {
            error += "ip " + arguments[0] + "...: " + run.standardError + "; ";
        }
    }
    // The range spans every group id, so any actor's group may open ping sockets.
    writeFile("/proc/sys/net/ipv4/ping_group_range", "0 2147483647", error);
    // Ephemeral ports are confined to 40000–60999, which the header describes as clear of the
    // ports sequences bind themselves.
    writeFile("/proc/sys/net/ipv4/ip_local_port_range", "40000 60999", error);
    return error.empty();
}

Servers::Servers() {
    const int one = 1;
    const int zero = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;

    // With IPV6_V6ONLY off the sink takes IPv4 too, as mapped addresses; IPV6_RECVPKTINFO gives
    // serve each datagram's destination address.
    sink = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(sink, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(sink, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    any.sin6_port = htons(sinkPort);
    const bool sinkBound = ::bind(sink, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;

    // A connection ended before it is accepted leaves nothing to accept: the server's one thread must not wait.
    listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The same any-address struct is reused with only the port changed to the stream port.
    any.sin6_port = htons(streamPort);
    const bool listening = ::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                           ::listen(listener, 128) == 0;

    // The raw sockets only observe echo requests to local addresses; serve never replies on them.
    echoes4 = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    echoes6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    // The ICMPv6 filter passes echo requests alone; the IPv4 raw socket has no filter, so serve
    // checks for type 8 itself.
    icmp6_filter filter{};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REQUEST, &filter);
    ::setsockopt(echoes6, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    ::setsockopt(echoes6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    // Only the binds, listen, raw sockets and pipe stop construction; errno names whichever call
    // failed last.
    if (!sinkBound || !listening || echoes4 < 0 || echoes6 < 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot start the attack search's servers: ") +
                                 std::strerror(errno));
    }
    // The thread starts last so serve finds every descriptor already open.
    thread = std::thread([this] { serve(); });
}

Servers::~Servers() {
    // One byte makes the stop pipe readable, which serve checks first after poll returns.
    [[maybe_unused]] const auto written = ::write(stopPipe[1], "x", 1);
    thread.join();
    // Descriptors close only after join, so serve never polls or reads a closed one.
    for (const int fd : {sink, listener, echoes4, echoes6, stopPipe[0], stopPipe[1]}) {
        ::close(fd);
    }
}

// Called from serve only; the lock guards all against readers on other threads.
void Servers::record(Seen seen) {
    const std::lock_guard<std::mutex> guard(lock);
    all.push_back(std::move(seen));
}

// Connections carry an empty token and so pass any prefix; copies are returned, giving callers a
// snapshot while serve keeps appending.
std::vector<Servers::Seen> Servers::seen(const std::string& prefix) const {
    const std::lock_guard<std::mutex> guard(lock);
    std::vector<Seen> found;
    for (const auto& seen : all) {
        if (seen.token.empty() || seen.token.rfind(prefix, 0) == 0) {
            found.push_back(seen);
        }
    }
    return found;
}

// An exact match; an empty token would match any recorded connection.
bool Servers::arrived(const std::string& token) const {
    const std::lock_guard<std::mutex> guard(lock);
    for (const auto& seen : all) {
        if (seen.token == token) {
            return true;
        }
    }
    return false;
}

bool Servers::answer(const Tuple& seen, const std::string& payload) const {
    // The sink is an IPv6 socket that takes IPv4 too: IPv4 addresses are given to it mapped.
    const auto mapped = [](const std::string& address, in6_addr& out) {
        in_addr four{};
        if (::inet_pton(AF_INET, address.c_str(), &four) == 1) {
            out = in6_addr{};
            out.s6_addr[10] = 0xff;
            out.s6_addr[11] = 0xff;
            std::memcpy(&out.s6_addr[12], &four, 4);
            return true;
        }
        // Text that is not IPv4 is tried as IPv6; a "?" destination fails both and answer returns
        // false without sending.
        return ::inet_pton(AF_INET6, address.c_str(), &out) == 1;
    };
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<std::uint16_t>(seen.source.port));
    in6_pktinfo from{};
    if (!mapped(seen.source.address, to.sin6_addr) || !mapped(seen.destination.address, from.ipi6_addr)) {
        return false;
    }
    iovec data{const_cast<char*>(payload.data()), payload.size()};
    // Sized by CMSG_SPACE for exactly one in6_pktinfo and aligned for cmsghdr, so CMSG_FIRSTHDR
    // finds room for the header.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    auto* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof from);
    std::memcpy(CMSG_DATA(header), &from, sizeof from);
    // MSG_DONTWAIT keeps a full send buffer from blocking the caller; a partial or failed send
    // returns false.
    return ::sendmsg(sink, &message, MSG_DONTWAIT) == static_cast<ssize_t>(payload.size());
}

// The poll set is rebuilt each round as connections come and go; slots 0–4 are the fixed sockets
// and slot 5+i is connections[i], the mapping the last loop relies on.
void Servers::serve() {
    struct Connection {
        int fd = -1;
        Tuple tuple;
        std::string pending;
    };
    std::vector<Connection> connections;
    for (;;) {
        std::vector<pollfd> waits = {{stopPipe[0], POLLIN, 0},
                                     {sink, POLLIN, 0},
                                     {listener, POLLIN, 0},
                                     {echoes4, POLLIN, 0},
                                     {echoes6, POLLIN, 0}};
        for (const auto& connection : connections) {
            waits.push_back({connection.fd, POLLIN, 0});
        }
        // A failed poll, such as one interrupted by a signal, is simply retried; the infinite
        // timeout waits for traffic or the stop byte.
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            continue;
        }
        // Stop wins: traffic ready in the same round is not read.
        if (waits[0].revents != 0) {
            break;
        }
        char buffer[2048];
        alignas(cmsghdr) char control[256];
        sockaddr_storage from{};
        iovec data{buffer, sizeof buffer};
        msghdr message{};
        // message is reset before each recvmsg because it overwrites msg_namelen and
        // msg_controllen; destination reads the control data of the latest receive, so it must
        // follow it.
        const auto receive = [&](int fd) {
            message = msghdr{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            return ::recvmsg(fd, &message, MSG_DONTWAIT);
        };
        // The destination address of a datagram, from its IPV6_PKTINFO.
        const auto destination = [&] {
            for (auto* header = CMSG_FIRSTHDR(&message); header != nullptr;
                 header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(header), sizeof info);
                    return addressText(info.ipi6_addr);
                }
            }
            return std::string("?");
        };
        const double at = now();
        if (waits[1].revents != 0) {
            const ssize_t n = receive(sink);
            if (n > 0) {
                const auto token = tokenIn(buffer, static_cast<std::size_t>(n));
                record(
                    {token.empty() ? "-" : token, {"udp", endpointOf(from), {destination(), sinkPort}}, at});
            }
        }
        if (waits[2].revents != 0) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            // The listener is nonblocking: a connection reset before accept leaves poll reporting
            // readiness while accept4 fails, which is skipped.
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                sockaddr_storage local{};
                socklen_t localLength = sizeof local;
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
                Connection connection{fd, {"tcp", endpointOf(peer), endpointOf(local)}, {}};
                // Each connection is recorded once at accept with an empty token, then once per
                // line under the same tuple.
                record({"", connection.tuple, at});
                connections.push_back(connection);
            }
        }
        if (waits[3].revents != 0) {
            const ssize_t n = ::recv(echoes4, buffer, sizeof buffer, MSG_DONTWAIT);
            // Raw IPv4 reads include the IP header; its low nibble times four is its length, e.g.
            // 0x45 gives 20, so the ICMP type is at buffer[20] and the payload at 28.
            const std::size_t header = n > 0 ? static_cast<std::size_t>(buffer[0] & 0x0f) * 4 : 0;
            if (n > 0 && static_cast<std::size_t>(n) >= header + 8 &&
                static_cast<unsigned char>(buffer[header]) == 8) {
                sockaddr_storage source{};
                sockaddr_storage target{};
                source.ss_family = target.ss_family = AF_INET;
                // The IPv4 source and destination addresses sit at offsets 12 and 16 of the IP
                // header.
                std::memcpy(&reinterpret_cast<sockaddr_in*>(&source)->sin_addr, buffer + 12, 4);
                std::memcpy(&reinterpret_cast<sockaddr_in*>(&target)->sin_addr, buffer + 16, 4);
                // The echo identifier, big-endian at ICMP offset 4, is recorded in the port slot
                // of the source endpoint.
                const int identifier = static_cast<unsigned char>(buffer[header + 4]) << 8 |
                                       static_cast<unsigned char>(buffer[header + 5]);
                const auto token = tokenIn(buffer, static_cast<std::size_t>(n), header + 8);
                record({token.empty() ? "-" : token,
                        {"icmp", {addressText(source), identifier}, {addressText(target), 0}},
                        at});
            }
        }
        if (waits[4].revents != 0) {
            const ssize_t n = receive(echoes6);
            // Raw ICMPv6 reads carry no IP header, so the type is at buffer[0] and the token at 8;
            // the source comes from recvmsg's address, the destination from pktinfo.
            if (n >= 8 && static_cast<unsigned char>(buffer[0]) == ICMP6_ECHO_REQUEST) {
                const int identifier =
                    static_cast<unsigned char>(buffer[4]) << 8 | static_cast<unsigned char>(buffer[5]);
                const auto token = tokenIn(buffer, static_cast<std::size_t>(n), 8);
                record({token.empty() ? "-" : token,
                        {"icmp", {addressText(from), identifier}, {destination(), 0}},
                        at});
            }
        }
        for (std::size_t index = 5; index < waits.size(); ++index) {
            if (waits[index].revents == 0) {
                continue;
            }
            auto& connection = connections[index - 5];
            // Zero bytes means the peer closed, negative an error; either way the descriptor is
            // closed and marked -1 so indexes stay valid until erase_if.
            const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(connection.fd);
                connection.fd = -1;
                continue;
            }
            connection.pending.append(buffer, static_cast<std::size_t>(n));
            // Bytes wait in pending until a newline, so a line split across two reads is recorded
            // once; a partial line left at close is dropped.
            for (auto end = connection.pending.find('\n'); end != std::string::npos;
                 end = connection.pending.find('\n')) {
                const std::string line = connection.pending.substr(0, end + 1);
                connection.pending.erase(0, end + 1);
                const auto token = tokenIn(line.data(), line.size());
                record({token.empty() ? "-" : token, connection.tuple, at});
            }
        }
        // Closed connections are removed only after the index loop, keeping slot 5+i matched to
        // connections[i] during it.
        std::erase_if(connections, [](const Connection& connection) { return connection.fd < 0; });
    }
    // Connections still open at stop are closed here.
    for (const auto& connection : connections) {
        ::close(connection.fd);
    }
}

} // namespace halvern::testing::search
