#include "platform/netfilter/kernel/SocketDiagnostics.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

SocketFacts factsOf(const inet_diag_msg& reply) {
    return SocketFacts{reply.idiag_inode, reply.idiag_uid,
                       static_cast<std::uint64_t>(reply.id.idiag_cookie[1]) << 32 | reply.id.idiag_cookie[0],
                       reply.idiag_state};
}

// A request for every socket of the family and protocol in the states.
Request dumpRequest(std::uint32_t sequence, int family, std::uint8_t protocol, std::uint32_t states) {
    Request message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = protocol;
    message.request.idiag_states = states;
    return message;
}

// Lists the sockets of `family` and `protocol` in `states` bound to local `port` (the kernel lists the port's
// sockets alone), giving each message to `visit`. False when the list was not told in full.
template <typename Visit>
bool dumpPort(int fd, std::uint32_t& sequence, int family, std::uint8_t protocol, std::uint32_t states,
              std::uint16_t port, Visit&& visit) {
    Request message = dumpRequest(++sequence, family, protocol, states);
    message.request.id.idiag_sport = htons(port);
    if (::send(fd, &message, sizeof message, 0) < 0) {
        return false;
    }
    alignas(nlmsghdr) char buffer[8192];
    for (int round = 0;; ++round) {
        const ssize_t length = round < 64 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
        if (length <= 0) {
            return false;
        }
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        for (int remaining = static_cast<int>(length); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != sequence) {
                continue;
            }
            if (header->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return false;
            }
            const auto* reply = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (ntohs(reply->id.idiag_sport) == port) {
                visit(header, *reply);
            }
        }
    }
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
    if (fd < 0 || (tuple.protocol != IPPROTO_TCP && tuple.protocol != IPPROTO_UDP &&
                   tuple.protocol != IPPROTO_UDPLITE)) {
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
            return factsOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
        }
    }
    return std::nullopt;
}

namespace {

// A listener as the kernel's lookup of listeners weighs it.
struct Listener {
    SocketFacts facts;
    bool specific =
        false; // bound to the connection's own address, which the kernel looks up before any address
    bool device =
        false; // bound to an interface (SO_BINDTODEVICE): it takes connections that come in there only
};

// Whether a listener of `family` bound to `bound` takes connections to `local`, and whether it is bound to
// that very address: an IPv4 connection goes to an IPv4 socket of its address or of any, or to an IPv6 socket
// of the address mapped (::ffff:a.b.c.d) or of any that is not IPv6-only; an IPv6 connection to an IPv6
// socket of its address or of any.
std::optional<bool> takes(int family, const __be32 (&bound)[4], bool v6only, const IpAddress& local) {
    std::array<std::uint8_t, 16> address{};
    const std::size_t size = family == AF_INET6 ? 16 : 4;
    std::memcpy(address.data(), bound, size);
    const auto begin = address.begin();
    const bool any = std::all_of(begin, begin + static_cast<std::ptrdiff_t>(size),
                                 [](std::uint8_t byte) { return byte == 0; });
    if (family == local.family) {
        if (any) {
            return false;
        }
        return std::equal(begin, begin + static_cast<std::ptrdiff_t>(size), local.bytes.begin())
                   ? std::optional(true)
                   : std::nullopt;
    }
    if (family != AF_INET6 || local.family != AF_INET || v6only) {
        return std::nullopt;
    }
    if (any) {
        return false;
    }
    constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(std::begin(mapped), std::end(mapped), begin) &&
                   std::equal(begin + 12, address.end(), local.bytes.begin())
               ? std::optional(true)
               : std::nullopt;
}

// Whether an IPv6 socket's diagnostics say it is IPv6-only (INET_DIAG_SKV6ONLY, which the kernel always sends
// for them).
bool v6onlyIn(const nlmsghdr* header) {
    const auto* reply = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    int remaining = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *reply));
    for (const auto* attribute = reinterpret_cast<const rtattr*>(reply + 1); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
            return *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
        }
    }
    return false;
}

} // namespace

// The kernel looks up the listeners bound to the connection's own address first (an IPv4 one and an IPv6 one
// of the address mapped), and those bound to any address only when there is none; of the listeners it finds
// it takes the best by interface and family, and among equals one of a group sharing the port by the
// connection's addresses. Only when one listener alone can take the connection is it told.
std::optional<SocketFacts> SocketDiagnostics::soleListener(const FlowTuple& tuple) {
    if (fd < 0 || tuple.protocol != IPPROTO_TCP) {
        return std::nullopt;
    }
    std::vector<Listener> listeners;
    // A connection over IPv4 may go to an IPv6 socket that takes both families.
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && tuple.local.family != AF_INET) {
            continue;
        }
        const bool told =
            dumpPort(fd, sequence, family, IPPROTO_TCP, 1u << TCP_LISTEN, tuple.localPort,
                     [&](const nlmsghdr* header, const inet_diag_msg& reply) {
                         if (reply.idiag_state != TCP_LISTEN) {
                             return;
                         }
                         const bool v6only = family == AF_INET6 && v6onlyIn(header);
                         if (const auto specific = takes(family, reply.id.idiag_src, v6only, tuple.local)) {
                             listeners.push_back(Listener{factsOf(reply), *specific, reply.id.idiag_if != 0});
                         }
                     });
        if (!told) {
            return std::nullopt;
        }
    }
    if (std::any_of(listeners.begin(), listeners.end(),
                    [](const Listener& listener) { return listener.specific; })) {
        std::erase_if(listeners, [](const Listener& listener) { return !listener.specific; });
    }
    // One bound to an interface takes what comes in there, which the tuple does not say.
    if (listeners.size() != 1 || listeners.front().device) {
        return std::nullopt;
    }
    return listeners.front().facts;
}

// A datagram socket's lookup by its exact addresses misses one that sends elsewhere than it is connected to,
// from another address than it is bound to (IP_PKTINFO), or (an AF_INET6 socket) after a disconnect, which
// leaves the old peer in the kernel's lookup: a packet from the port comes from the port's one socket, when
// there is one. An IPv4 packet may come from an AF_INET6 socket too.
namespace {

// Whether a socket of `family` the kernel listed could send from `local`: bound to it, or to every address (an
// AF_INET6 one bound to :: sends IPv4 too, unless IPv6-only, which the listing does not tell: counted).
bool couldSendFrom(int family, const inet_diag_msg& reply, const IpAddress& local) {
    const auto* bound = reinterpret_cast<const std::uint8_t*>(reply.id.idiag_src);
    const auto zero = [](std::uint8_t byte) { return byte == 0; };
    const std::size_t length = family == AF_INET ? 4 : 16;
    if (std::all_of(bound, bound + length, zero)) {
        return true;
    }
    if (family == AF_INET || local.family == AF_INET6) {
        return family == local.family && std::equal(bound, bound + length, local.bytes.begin());
    }
    constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(mapped.begin(), mapped.end(), bound) && std::equal(bound + 12, bound + 16, local.bytes.begin());
}

} // namespace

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
        const bool told = dumpPort(fd, sequence, family, tuple.protocol, ~0u, tuple.localPort,
                                   [&](const nlmsghdr*, const inet_diag_msg& reply) {
                                       if (couldSendFrom(family, reply, tuple.local) && ++sockets == 1) {
                                           found = factsOf(reply);
                                       }
                                   });
        if (!told) {
            return std::nullopt;
        }
    }
    return sockets == 1 ? found : std::nullopt;
}

bool SocketDiagnostics::everySocket(const std::function<void(const SocketFacts&)>& visit) {
    if (fd < 0) {
        return false;
    }
    bool whole = true;
    for (const int family : {AF_INET, AF_INET6}) {
        for (const std::uint8_t protocol :
             {std::uint8_t{IPPROTO_TCP}, std::uint8_t{IPPROTO_UDP}, std::uint8_t{IPPROTO_UDPLITE}}) {
            const Request message = dumpRequest(++sequence, family, protocol, ~0u);
            if (::send(fd, &message, sizeof message, 0) < 0) {
                whole = false;
                continue;
            }
            // Read to its end, however many sockets there are: nothing of it may be left for the next request.
            alignas(nlmsghdr) char buffer[16384];
            for (bool done = false; !done;) {
                const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
                if (length <= 0) {
                    whole = false;
                    break;
                }
                auto* header = reinterpret_cast<nlmsghdr*>(buffer);
                for (int remaining = static_cast<int>(length); NLMSG_OK(header, remaining);
                     header = NLMSG_NEXT(header, remaining)) {
                    if (header->nlmsg_seq != sequence) {
                        continue;
                    }
                    if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                        // An error ends a dump short; one the kernel had to restart may have left sockets out.
                        whole = whole && header->nlmsg_type == NLMSG_DONE &&
                                (header->nlmsg_flags & NLM_F_DUMP_INTR) == 0;
                        done = true;
                    } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                               header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                        whole = whole && (header->nlmsg_flags & NLM_F_DUMP_INTR) == 0;
                        visit(factsOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header))));
                    }
                }
            }
        }
    }
    return whole;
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
