/*
 * Reads the credentials and a pidfd of the process behind a connected Unix socket and runs the
 * code-signing checks on it. peerOf fills a PeerProcess from SO_PEERCRED and a pidfd. examinePeer
 * hands the pid and pidfd, plus the peer socket's inode and the peer's gid for accepted sockets,
 * to codesign::examinePeerProcess. satisfiesRequirement turns that examination into a verdict
 * against a requirement string, and checkPeer chains the two. The pidfd stays open in the returned
 * PeerProcess for the caller to close.
 */
#include "platform/xpc/PeerProcess.h"

#include "platform/codesign/Requirement.h"
#include "platform/xpc/UnixSocketPeer.h"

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
    // When the credentials cannot be read, the default PeerProcess comes back with pid 0 and pidfd
    // -1, so examinePeer later gives an empty examination.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return peer;
    }
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    // The socket's own pidfd names the process that connected (or listened), even if it has gone and its pid
    // is in use again; opening one by pid is the fallback for kernels without it.
    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        peer.pidfd = pidfd;
    } else if (peer.pid > 0) {
        // A failed pidfd_open returns -1, which leaves pidfd at its "none" value.
        peer.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0));
    }
    return peer;
}

std::optional<ino_t> peerSocketInode(int descriptor) {
    struct stat own {};
    if (::fstat(descriptor, &own) != 0) {
        return std::nullopt;
    }
    return unixSocketPeer(own.st_ino);
}

codesign::PeerExamination examinePeer(const PeerProcess& peer, int descriptor, bool accepted) {
    // A pid of 0 (no credentials) or a missing pidfd gives the default examination.
    if (peer.pid <= 0 || peer.pidfd < 0) {
        return {};
    }
    std::optional<codesign::PeerSocket> socket;
    // Only an accepted socket passes the peer socket's inode and gid. A connecting client passes
    // no socket. An inode that cannot be learnt ends the examination empty.
    if (accepted) {
        const auto held = peerSocketInode(descriptor);
        if (!held) {
            return {};
        }
        socket = codesign::PeerSocket{*held, peer.gid};
    }
    return codesign::examinePeerProcess(peer.pid, peer.pidfd, socket);
}

codesign::PeerCheck satisfiesRequirement(const codesign::PeerExamination& peer,
                                         const std::string& requirement) {
    // An empty requirement is met even when the examination failed.
    if (requirement.empty()) {
        return codesign::PeerCheck::satisfies;
    }
    // A failed examination passes on its own outcome rather than a plain fails, so the caller
    // keeps the reason.
    if (peer.outcome != codesign::PeerCheck::satisfies) {
        return peer.outcome;
    }
    // The requirement is parsed on every call. A parse failure counts as fails, not as an error.
    const auto parsed = codesign::Requirement::createWithString(requirement);
    return parsed && parsed->isSatisfiedBy(peer.code) ? codesign::PeerCheck::satisfies
                                                      : codesign::PeerCheck::fails;
}

codesign::PeerCheck checkPeer(const PeerProcess& peer, int descriptor, const std::string& requirement,
                              bool accepted) {
    // Checked before examinePeer so that an empty requirement costs no socket or /proc work at
    // all.
    if (requirement.empty()) {
        return codesign::PeerCheck::satisfies;
    }
    return satisfiesRequirement(examinePeer(peer, descriptor, accepted), requirement);
}

} // namespace halvern::xpc::detail
