/*
 * Learns the inode of the other end of a Unix socket by sending one sock_diag query over a netlink
 * socket and reading a single answer. The query names the socket by inode, leaves the cookie unset
 * and asks for the peer attribute. The answer's attributes are then walked until UNIX_DIAG_PEER
 * turns up, and any failure on the way yields nothing.
 */
#include "platform/xpc/UnixSocketPeer.h"

#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::xpc {

std::optional<ino_t> unixSocketPeer(ino_t socket) {
    const int diagnostics = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diagnostics < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    // All states are accepted, so the socket is matched by its inode alone, whatever state it is
    // in.
    query.request.udiag_states = ~0u;
    query.request.udiag_ino = static_cast<std::uint32_t>(socket);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0u; // no cookie: look up by inode
    alignas(nlmsghdr) char answer[1024];
    ssize_t received = -1;
    if (::send(diagnostics, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
        received = ::recv(diagnostics, answer, sizeof answer, 0);
    }
    ::close(diagnostics);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (received < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(unix_diag_msg))) ||
        !NLMSG_OK(header, static_cast<std::uint32_t>(received)) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
        return std::nullopt;
    }
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    // Rejects an answer that describes a different socket than the one asked about.
    if (message->udiag_ino != socket) {
        return std::nullopt;
    }
    // The attributes follow the fixed message, and their span is the message length less its
    // header and body.
    auto remaining = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
            std::uint32_t peer = 0;
            std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
            // A peer inode of zero is reported as nothing.
            return peer == 0 ? std::nullopt : std::optional<ino_t>(peer);
        }
    }
    return std::nullopt;
}

} // namespace halvern::xpc
