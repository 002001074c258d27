#include "platform/xpc/SenderStamp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

// Debian 12's headers predate these.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace halvern::xpc::detail {
namespace {

constexpr long pidfsMagic = 0x50494446;

// The pid a pidfd names, as its fdinfo says; -1 once the process is gone, 0 when it cannot be read.
pid_t pidOf(int pidfd) {
    const auto path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    const int info = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        return 0;
    }
    char text[1024];
    const auto count = ::read(info, text, sizeof text - 1);
    ::close(info);
    if (count <= 0) {
        return 0;
    }
    text[count] = '\0';
    const char* line = std::strstr(text, "\nPid:\t");
    return line == nullptr ? 0 : static_cast<pid_t>(std::strtol(line + 6, nullptr, 10));
}

// A process this one may not signal is refused the null signal rather than missing.
bool peerStillRuns(const PeerProcess& peer) {
    return peer.pidfd >= 0 && pidOf(peer.pidfd) == peer.pid &&
           (::syscall(SYS_pidfd_send_signal, peer.pidfd, 0, nullptr, 0) == 0 || errno == EPERM);
}

} // namespace

SenderStamp askForSenderStamps(int socket) {
    const int on = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0) {
        return SenderStamp::pidfd;
    }
    if (::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0) {
        return SenderStamp::credentials;
    }
    return SenderStamp::none;
}

SenderCheck::SenderCheck(SenderStamp stamp, const PeerProcess& peer) : stamp(stamp), peer(peer) {
    struct stat status {};
    struct statfs system {};
    if (peer.pidfd >= 0 && ::fstat(peer.pidfd, &status) == 0 && ::fstatfs(peer.pidfd, &system) == 0 &&
        system.f_type == pidfsMagic) {
        pidfdsHaveIdentity = true;
        peerDevice = status.st_dev;
        peerInode = status.st_ino;
    }
}

bool SenderCheck::samePidfd(int pidfd) const {
    if (pidfdsHaveIdentity) {
        struct stat status {};
        return ::fstat(pidfd, &status) == 0 && status.st_dev == peerDevice && status.st_ino == peerInode;
    }
    // Older kernels give every pidfd the one anonymous inode: compare pids while the peer still runs, so
    // that its pid cannot have passed to another process.
    return pidOf(pidfd) == peer.pid && peerStillRuns(peer);
}

bool SenderCheck::fromPeer(const msghdr& message) const {
    bool stamped = false;
    bool fromPeer = true;
    for (auto* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr*>(&message), header)) {
        if (header->cmsg_level != SOL_SOCKET) {
            continue;
        }
        const auto payload = header->cmsg_len - CMSG_LEN(0);
        if (header->cmsg_type == SCM_RIGHTS) {
            for (std::size_t offset = 0; offset + sizeof(int) <= payload; offset += sizeof(int)) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(header) + offset, sizeof passed);
                ::close(passed);
            }
        } else if (header->cmsg_type == SCM_PIDFD && payload >= sizeof(int)) {
            int pidfd = -1;
            std::memcpy(&pidfd, CMSG_DATA(header), sizeof pidfd);
            if (stamp == SenderStamp::pidfd) {
                stamped = true;
                fromPeer = fromPeer && pidfd >= 0 && samePidfd(pidfd);
            }
            if (pidfd >= 0) {
                ::close(pidfd);
            }
        } else if (header->cmsg_type == SCM_CREDENTIALS && payload >= sizeof(ucred) &&
                   stamp == SenderStamp::credentials) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            stamped = true;
            fromPeer = fromPeer && credentials.pid == peer.pid && peerStillRuns(peer);
        }
    }
    // A read without its stamp (or whose control messages were cut short) has no known writer.
    return stamped && fromPeer && (message.msg_flags & MSG_CTRUNC) == 0;
}

} // namespace halvern::xpc::detail
