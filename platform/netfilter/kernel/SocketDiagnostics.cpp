#include "platform/netfilter/kernel/SocketDiagnostics.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

void fillAddress(__be32 (&target)[4], const IpAddress& address) {
    std::memcpy(target, address.bytes.data(), address.family == AF_INET6 ? 16 : 4);
}

// The exact-lookup request of a tuple. The kernel's UDP (and UDP-Lite) lookup reads `src` as the remote end;
// its TCP lookup and both destroy paths read `src` as the local end.
Request requestFor(const FlowTuple& tuple, std::uint16_t type, std::uint16_t flags, bool remoteFirst) {
    Request message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = flags;
    inet_diag_req_v2& request = message.request;
    request.sdiag_family = static_cast<std::uint8_t>(tuple.local.family);
    request.sdiag_protocol = tuple.protocol;
    request.idiag_states = ~0u;
    const IpAddress& source = remoteFirst ? tuple.remote : tuple.local;
    const IpAddress& destination = remoteFirst ? tuple.local : tuple.remote;
    request.id.idiag_sport = htons(remoteFirst ? tuple.remotePort : tuple.localPort);
    request.id.idiag_dport = htons(remoteFirst ? tuple.localPort : tuple.remotePort);
    fillAddress(request.id.idiag_src, source);
    fillAddress(request.id.idiag_dst, destination);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return message;
}

} // namespace

SocketDiagnostics::SocketDiagnostics() {
    fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd >= 0) {
        // A lookup that the kernel never answers must not hold up the flow queue.
        timeval timeout{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
}

SocketDiagnostics::~SocketDiagnostics() {
    if (fd >= 0) {
        ::close(fd);
    }
}

std::optional<SocketFacts> SocketDiagnostics::find(const FlowTuple& tuple, std::uint32_t interface) {
    if (fd < 0 || (tuple.protocol != IPPROTO_TCP && tuple.protocol != IPPROTO_UDP && tuple.protocol != IPPROTO_UDPLITE)) {
        return std::nullopt;
    }
    const bool datagram = tuple.protocol == IPPROTO_UDP || tuple.protocol == IPPROTO_UDPLITE;
    Request message = requestFor(tuple, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, datagram);
    // The kernel's lookup matches a socket bound to an interface only when asked by it; any other socket
    // whatever.
    message.request.id.idiag_if = interface;
    message.header.nlmsg_seq = ++sequence;
    if (::send(fd, &message, sizeof message, 0) < 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    for (int round = 0; round < 4; ++round) {
        const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
        if (length <= 0) {
            return std::nullopt;
        }
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        for (int remaining = static_cast<int>(length); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != sequence) {
                continue; // an answer to an earlier, timed-out request
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return std::nullopt;
            }
            const auto* reply = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            SocketFacts facts;
            facts.inode = reply->idiag_inode;
            facts.uid = reply->idiag_uid;
            facts.cookie = static_cast<std::uint64_t>(reply->id.idiag_cookie[1]) << 32 | reply->id.idiag_cookie[0];
            facts.state = reply->idiag_state;
            return facts;
        }
    }
    return std::nullopt;
}

namespace {

// Whether a listener bound to `bound` (of `family`) takes connections to `local`: the same address, any address,
// or (an IPv6 socket) the IPv4 address mapped.
bool listensOn(int family, const __be32 (&bound)[4], const IpAddress& local) {
    std::array<std::uint8_t, 16> address{};
    std::memcpy(address.data(), bound, family == AF_INET6 ? 16 : 4);
    const std::size_t size = family == AF_INET6 ? 16 : 4;
    if (std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(size),
                    [](std::uint8_t byte) { return byte == 0; })) {
        return true;
    }
    if (family == local.family) {
        return std::equal(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(size), local.bytes.begin());
    }
    constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(std::begin(mapped), std::end(mapped), address.begin()) &&
           std::equal(address.begin() + 12, address.end(), local.bytes.begin());
}

} // namespace

std::optional<SocketFacts> SocketDiagnostics::soleListener(const FlowTuple& tuple) {
    if (fd < 0 || tuple.protocol != IPPROTO_TCP) {
        return std::nullopt;
    }
    std::optional<SocketFacts> found;
    int listeners = 0;
    // A connection over IPv4 may go to an IPv6 socket that takes both families.
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && tuple.local.family != AF_INET) {
            continue;
        }
        Request message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.header.nlmsg_seq = ++sequence;
        message.request.sdiag_family = static_cast<std::uint8_t>(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = 1u << TCP_LISTEN;
        message.request.id.idiag_sport = htons(tuple.localPort); // the kernel lists the port's listeners alone
        if (::send(fd, &message, sizeof message, 0) < 0) {
            return std::nullopt;
        }
        alignas(nlmsghdr) char buffer[8192];
        bool done = false;
        for (int round = 0; !done; ++round) {
            const ssize_t length = round < 64 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
            if (length <= 0) {
                return std::nullopt; // not told in full
            }
            auto* header = reinterpret_cast<nlmsghdr*>(buffer);
            for (int remaining = static_cast<int>(length); !done && NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_seq != sequence) {
                    continue;
                }
                if (header->nlmsg_type == NLMSG_DONE) {
                    done = true;
                } else if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                           header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    return std::nullopt;
                } else if (const auto* reply = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                           reply->idiag_state == TCP_LISTEN && ntohs(reply->id.idiag_sport) == tuple.localPort &&
                           listensOn(family, reply->id.idiag_src, tuple.local)) {
                    ++listeners;
                    found = SocketFacts{reply->idiag_inode, reply->idiag_uid,
                                        static_cast<std::uint64_t>(reply->id.idiag_cookie[1]) << 32 |
                                            reply->id.idiag_cookie[0],
                                        reply->idiag_state};
                }
            }
        }
    }
    return listeners == 1 ? found : std::nullopt;
}

// A datagram socket's lookup by its exact addresses misses one that sends elsewhere than it is connected to,
// from another address than it is bound to (IP_PKTINFO), or (an AF_INET6 socket) after a disconnect, which
// leaves the old peer in the kernel's lookup: a packet from the port comes from the port's one socket, when
// there is one. An IPv4 packet may come from an AF_INET6 socket too.
std::optional<SocketFacts> SocketDiagnostics::solePortSocket(const FlowTuple& tuple) {
    if (fd < 0 || (tuple.protocol != IPPROTO_UDP && tuple.protocol != IPPROTO_UDPLITE)) {
        return std::nullopt;
    }
    std::optional<SocketFacts> found;
    int sockets = 0;
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && tuple.local.family != AF_INET) {
            continue;
        }
        Request message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.header.nlmsg_seq = ++sequence;
        message.request.sdiag_family = static_cast<std::uint8_t>(family);
        message.request.sdiag_protocol = tuple.protocol;
        message.request.idiag_states = ~0u;
        message.request.id.idiag_sport = htons(tuple.localPort); // the kernel lists the port's sockets alone
        if (::send(fd, &message, sizeof message, 0) < 0) {
            return std::nullopt;
        }
        alignas(nlmsghdr) char buffer[8192];
        bool done = false;
        for (int round = 0; !done; ++round) {
            const ssize_t length = round < 64 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
            if (length <= 0) {
                return std::nullopt; // not told in full
            }
            auto* header = reinterpret_cast<nlmsghdr*>(buffer);
            for (int remaining = static_cast<int>(length); !done && NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_seq != sequence) {
                    continue;
                }
                if (header->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    continue;
                }
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    return std::nullopt;
                }
                const auto* reply = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                if (ntohs(reply->id.idiag_sport) != tuple.localPort || ++sockets > 1) {
                    continue;
                }
                found = SocketFacts{reply->idiag_inode, reply->idiag_uid,
                                    static_cast<std::uint64_t>(reply->id.idiag_cookie[1]) << 32 |
                                        reply->id.idiag_cookie[0],
                                    reply->idiag_state};
            }
        }
    }
    return sockets == 1 ? found : std::nullopt;
}

bool SocketDiagnostics::destroy(const FlowTuple& tuple, std::uint64_t cookie) {
    if (fd < 0 || cookie == 0) {
        return false;
    }
    Request message = requestFor(tuple, SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK, false);
    message.request.id.idiag_cookie[0] = static_cast<std::uint32_t>(cookie);
    message.request.id.idiag_cookie[1] = static_cast<std::uint32_t>(cookie >> 32);
    message.header.nlmsg_seq = ++sequence;
    if (::send(fd, &message, sizeof message, 0) < 0) {
        return false;
    }
    alignas(nlmsghdr) char buffer[4096];
    for (int round = 0; round < 4; ++round) {
        const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
        if (length <= 0) {
            return false;
        }
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        for (int remaining = static_cast<int>(length); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != sequence) {
                continue;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                return error->error == 0;
            }
            return false;
        }
    }
    return false;
}

} // namespace halvern::netfilter::kernel
