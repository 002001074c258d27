#pragma once

#include "platform/xpc/PeerProcess.h"

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

namespace halvern::xpc::detail {

// How the kernel marks each message arriving on a socket with the process that wrote it.
enum class SenderStamp {
    none,        // not at all: nothing can be said about who wrote what
    pidfd,       // a pidfd of the writer (SO_PASSPIDFD, kernels from 6.5 on)
    credentials, // the writer's pid, user and group (SO_PASSCRED)
};

// Asks the kernel to mark every message arriving on the socket with its writer, by pidfd where it can.
// On a listening socket it holds for the connections accepted from it, including what their peers write
// before they are accepted.
SenderStamp askForSenderStamps(int socket);

// Judges the writer of every message read from one socket against the peer that was checked. One read
// (recvmsg) never joins the bytes of two writers, so each read has one writer to judge.
class SenderCheck {
public:
    // The peer's pidfd is borrowed; it must outlive the check.
    SenderCheck(SenderStamp stamp, const PeerProcess& peer);

    // Room for the control messages of one read.
    static constexpr std::size_t controlSpace =
        CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int));

    // Whether the message just read was written by the peer process. Closes every descriptor the read
    // brought (the stamp's pidfd, and any the writer passed, which no call carries).
    bool fromPeer(const msghdr& message) const;

private:
    bool samePidfd(int pidfd) const;

    SenderStamp stamp;
    PeerProcess peer;
    bool pidfdsHaveIdentity = false; // pidfds of one process share an inode (pidfs)
    dev_t peerDevice = 0;
    ino_t peerInode = 0;
};

} // namespace halvern::xpc::detail
