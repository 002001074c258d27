/*
 * Reads the nftables rule-set generation of the current network namespace over a netfilter netlink
 * socket. The constructor opens the socket with a receive timeout, and current() sends one
 * NFT_MSG_GETGEN request per call and looks for the reply carrying that request's sequence number.
 * A failure anywhere (no socket, a send or receive error, a timeout, an error reply, a reply
 * without the number) yields nothing.
 */
#include "platform/netfilter/kernel/RulesetGeneration.h"

#include <cstring>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {

RulesetGeneration::RulesetGeneration() {
    // A failed open leaves fd negative, and current() then answers nothing without touching the
    // kernel.
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd >= 0) {
        // A 200 ms receive timeout bounds how long current() can block when the kernel does not
        // answer.
        timeval timeout{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
}

RulesetGeneration::~RulesetGeneration() {
    if (fd >= 0) {
        ::close(fd);
    }
}

std::optional<std::uint32_t> RulesetGeneration::current() {
    if (fd < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        nfgenmsg message;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    // Each request gets a fresh sequence number, so that a late reply to an earlier request that
    // timed out can be told apart and skipped.
    request.header.nlmsg_seq = ++sequence;
    request.message.nfgen_family = AF_UNSPEC;
    request.message.version = NFNETLINK_V0;
    if (::send(fd, &request, sizeof request, 0) < 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[1024];
    // At most four datagrams are read, so stale replies cannot keep the loop going; a round
    // without the matching reply falls through to nothing.
    for (int round = 0; round < 4; ++round) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) {
            return std::nullopt;
        }
        int length = static_cast<int>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            // Messages answering other requests are passed over.
            if (header->nlmsg_seq != sequence) {
                continue;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                return std::nullopt;
            }
            // The attributes after the nfgenmsg: NFTA_GEN_ID is a big-endian 32-bit number.
            const auto* attribute = reinterpret_cast<const nlattr*>(
                static_cast<const char*>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(nfgenmsg)));
            // Bytes of the message left for attributes once the netlink and nfgenmsg headers are
            // taken off.
            int remaining = static_cast<int>(header->nlmsg_len) - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
            // Stops at an attribute whose length is shorter than its header or runs past the
            // message, so that a malformed reply is never read beyond its end.
            while (remaining >= static_cast<int>(sizeof(nlattr)) && attribute->nla_len >= sizeof(nlattr) &&
                   attribute->nla_len <= remaining) {
                if ((attribute->nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID && attribute->nla_len >= NLA_HDRLEN + 4) {
                    std::uint32_t value = 0;
                    std::memcpy(&value, reinterpret_cast<const char*>(attribute) + NLA_HDRLEN, 4);
                    return __builtin_bswap32(value);
                }
                const int step = NLA_ALIGN(attribute->nla_len);
                remaining -= step;
                attribute = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(attribute) + step);
            }
            // The matching reply was found but carried no generation number.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace halvern::netfilter::kernel
