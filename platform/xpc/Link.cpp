#include "platform/xpc/Link.h"

#include "platform/codesign/PeerValidation.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace halvern::xpc::detail {
namespace {

constexpr std::uint32_t readEvents = EPOLLIN | EPOLLRDHUP;
constexpr std::size_t chunk = 65'536;
constexpr int chunksPerTurn = 16; // then other sockets get their turn

PeerProcess peerOf(int descriptor) {
    PeerProcess peer;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return peer;
    }
    peer.pid = credentials.pid;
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

} // namespace

bool peerSatisfies(const PeerProcess& peer, const std::string& requirement) {
    if (requirement.empty()) {
        return true;
    }
    if (peer.pid <= 0 || peer.pidfd < 0) {
        return false;
    }
    return codesign::processSatisfiesRequirement(peer.pid, peer.pidfd, requirement);
}

Link::Link(int descriptor) : peerProcess(peerOf(descriptor)), descriptor(descriptor) {}

Link::~Link() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    if (peerProcess.pidfd >= 0) {
        ::close(peerProcess.pidfd);
    }
}

void Link::start(MessageHandler onMessage, CloseHandler onClose) {
    IoLoop::shared().run([self = shared_from_this(), onMessage = std::move(onMessage),
                          onClose = std::move(onClose)]() mutable {
        std::unique_lock lock(self->mutex);
        if (self->descriptor < 0 || self->token != 0) {
            return;
        }
        self->messageHandler = std::move(onMessage);
        self->closeHandler = std::move(onClose);
        const auto events = self->outbox.empty() ? readEvents : readEvents | EPOLLOUT;
        self->token = IoLoop::shared().add(self->descriptor, events, self);
        if (self->token == 0) {
            lock.unlock();
            self->closeOnLoop(true, false);
        }
    });
}

bool Link::send(std::vector<std::uint8_t> frame) {
    std::lock_guard lock(mutex);
    if (descriptor < 0 || closing) {
        return false;
    }
    const bool idle = outbox.empty();
    outbox.push_back(std::move(frame));
    if (idle) {
        writeAvailableLocked();
    }
    if (!outbox.empty() && token != 0 && !closing) {
        IoLoop::shared().modify(descriptor, token, readEvents | EPOLLOUT);
    }
    return true;
}

void Link::writeAvailableLocked() {
    while (!outbox.empty()) {
        const auto& front = outbox.front();
        const auto sent = ::send(descriptor, front.data() + written, front.size() - written, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // The peer is gone; reading will find the end and close the link.
                outbox.clear();
                written = 0;
            }
            return;
        }
        written += static_cast<std::size_t>(sent);
        if (written == front.size()) {
            outbox.pop_front();
            written = 0;
        }
    }
}

void Link::close() {
    {
        std::lock_guard lock(mutex);
        closing = true;
    }
    IoLoop::shared().run([self = shared_from_this()] { self->closeOnLoop(false, false); });
}

void Link::closeOnLoop(bool notify, bool violation) {
    CloseHandler handler;
    {
        std::lock_guard lock(mutex);
        if (descriptor < 0) {
            return;
        }
        if (token != 0) {
            IoLoop::shared().remove(descriptor, token);
            token = 0;
        }
        ::close(descriptor);
        descriptor = -1;
        closing = true;
        outbox.clear();
        if (notify) {
            handler = std::move(closeHandler);
        }
        closeHandler = nullptr;
        messageHandler = nullptr;
    }
    if (handler) {
        handler(violation);
    }
}

void Link::onEvents(std::uint32_t events) {
    if (events & EPOLLOUT) {
        std::lock_guard lock(mutex);
        if (descriptor >= 0) {
            writeAvailableLocked();
            if (outbox.empty() && token != 0) {
                IoLoop::shared().modify(descriptor, token, readEvents);
            }
        }
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        readAvailable();
    }
}

void Link::readAvailable() {
    std::uint8_t buffer[chunk];
    for (int turn = 0; turn < chunksPerTurn; ++turn) {
        int current = -1;
        {
            std::lock_guard lock(mutex);
            if (closing) {
                return;
            }
            current = descriptor;
        }
        // Only this thread closes the descriptor, so it stays valid while it reads.
        const auto count = ::read(current, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            closeOnLoop(true, false);
            return;
        }
        if (count == 0) {
            closeOnLoop(true, false);
            return;
        }
        reader.append(std::span(buffer, static_cast<std::size_t>(count)));
        while (auto body = reader.next()) {
            auto message = decodeBody(*body);
            if (!message) {
                closeOnLoop(true, true);
                return;
            }
            if (messageHandler) {
                messageHandler(std::move(*message));
            }
        }
        if (reader.overflowed()) {
            closeOnLoop(true, true);
            return;
        }
    }
}

} // namespace halvern::xpc::detail
