#include "platform/xpc/PeerProcess.h"

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace halvern::xpc::detail {

PeerProcess peerOf(int descriptor) {
    PeerProcess peer;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return peer;
    }
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    // The socket's own pidfd names the process that connected (or listened), even if it has gone and its pid
    // is in use again; opening one by pid is the fallback for kernels without it.
    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        peer.pidfd = pidfd;
    } else if (peer.pid > 0) {
        peer.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0));
    }
    return peer;
}

std::optional<ino_t> peerSocketInode(int descriptor) {
    struct stat own {};
    if (::fstat(descriptor, &own) != 0) {
        return std::nullopt;
    }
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
    query.request.udiag_states = ~0u;
    query.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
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
    if (message->udiag_ino != own.st_ino) {
        return std::nullopt;
    }
    auto remaining = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
            std::uint32_t peer = 0;
            std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
            return peer == 0 ? std::nullopt : std::optional<ino_t>(peer);
        }
    }
    return std::nullopt;
}

codesign::PeerCheck checkPeer(const PeerProcess& peer, int descriptor, const std::string& requirement,
                              bool accepted) {
    if (requirement.empty()) {
        return codesign::PeerCheck::satisfies;
    }
    if (peer.pid <= 0 || peer.pidfd < 0) {
        return codesign::PeerCheck::fails;
    }
    std::optional<ino_t> heldSocket;
    if (accepted) {
        heldSocket = peerSocketInode(descriptor);
        if (!heldSocket) {
            return codesign::PeerCheck::fails;
        }
    }
    return codesign::checkPeerProcess(peer.pid, peer.pidfd, requirement, heldSocket);
}

} // namespace halvern::xpc::detail
