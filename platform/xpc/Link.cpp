#include "platform/xpc/Link.h"

#include "platform/log/Logger.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::xpc::detail {
namespace {

constexpr std::uint32_t readEvents = EPOLLIN | EPOLLRDHUP;
constexpr std::size_t chunk = 65'536;
constexpr int chunksPerTurn = 16; // then other sockets get their turn

Logger log() {
    return Logger("com.tovesmark.halvern", "xpc");
}

} // namespace

Link::Link(int descriptor, std::unique_ptr<ConnectionQuota::Admission> admission)
    : peerProcess(peerOf(descriptor)), senderCheck(askForSenderStamps(descriptor), peerProcess),
      descriptor(descriptor), admission(std::move(admission)) {}

Link::~Link() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    if (peerProcess.pidfd >= 0) {
        ::close(peerProcess.pidfd);
    }
    FrameBudget::shared().release(reserved);
}

int Link::socket() {
    std::lock_guard lock(mutex);
    return descriptor;
}

std::uint32_t Link::eventsLocked() const {
    // While paused, only edges are reported, so that a peer hanging up cannot make the loop spin on a
    // socket it does not read.
    std::uint32_t events = paused ? EPOLLET : readEvents;
    if (!outbox.empty()) {
        events |= EPOLLOUT;
    }
    return events;
}

void Link::start(MessageHandler onMessage, CloseHandler onClose) {
    IoLoop::shared().run([self = shared_from_this(), onMessage = std::move(onMessage),
                          onClose = std::move(onClose)]() mutable {
        std::unique_lock lock(self->mutex);
        if (self->descriptor < 0 || self->token != 0) {
            return;
        }
        self->messageHandler = std::make_shared<const MessageHandler>(std::move(onMessage));
        self->closeHandler = std::move(onClose);
        self->token = IoLoop::shared().add(self->descriptor, self->eventsLocked(), self);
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
    if (frame.size() > largestOutbox - outboxBytes) {
        log().error("Closing a connection whose peer leaves {} bytes unread", outboxBytes);
        closing = true;
        IoLoop::shared().post([self = shared_from_this()] { self->closeOnLoop(true, false); });
        return false;
    }
    const bool idle = outbox.empty();
    outboxBytes += frame.size();
    outbox.push_back(std::move(frame));
    if (idle) {
        writeAvailableLocked();
    }
    if (!outbox.empty() && token != 0) {
        IoLoop::shared().modify(descriptor, token, eventsLocked());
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
                outboxBytes = 0;
                written = 0;
            }
            return;
        }
        written += static_cast<std::size_t>(sent);
        outboxBytes -= static_cast<std::size_t>(sent);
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
    std::unique_ptr<ConnectionQuota::Admission> leaving;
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
        outboxBytes = 0;
        leaving = std::move(admission);
        if (notify) {
            handler = std::move(closeHandler);
        }
        closeHandler = nullptr;
        messageHandler = nullptr;
    }
    reader = FrameReader();
    FrameBudget::shared().release(std::exchange(reserved, 0));
    if (handler) {
        handler(violation);
    }
}

void Link::onEvents(std::uint32_t events) {
    try {
        bool waitingForRoom = false;
        {
            std::lock_guard lock(mutex);
            if (descriptor < 0) {
                return;
            }
            if (events & EPOLLOUT) {
                writeAvailableLocked();
                if (outbox.empty() && token != 0) {
                    IoLoop::shared().modify(descriptor, token, eventsLocked());
                }
            }
            waitingForRoom = paused;
        }
        if (!waitingForRoom && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            readAvailable();
        }
    } catch (const std::exception& error) {
        log().error("Closing a connection that could not be served: {}", error.what());
        closeOnLoop(true, false);
    }
}

bool Link::reserveRoom(std::size_t bytes) {
    if (reserved >= bytes) {
        return true;
    }
    std::weak_ptr<Link> weak = weak_from_this();
    const auto wake = [weak] {
        IoLoop::shared().post([weak] {
            if (const auto self = weak.lock()) {
                self->resumeReading();
            }
        });
    };
    if (!FrameBudget::shared().reserve(bytes - reserved, wake)) {
        std::lock_guard lock(mutex);
        paused = true;
        if (token != 0) {
            IoLoop::shared().modify(descriptor, token, eventsLocked());
        }
        return false;
    }
    reserved = bytes;
    return true;
}

// Keeps room for `bytes` only, giving the rest back.
void Link::keepRoomFor(std::size_t bytes) {
    if (reserved > bytes) {
        FrameBudget::shared().release(reserved - bytes);
        reserved = bytes;
    }
}

void Link::resumeReading() {
    {
        std::lock_guard lock(mutex);
        if (!paused || descriptor < 0) {
            return;
        }
        paused = false;
        if (token != 0) {
            IoLoop::shared().modify(descriptor, token, eventsLocked());
        }
    }
    // Level-triggered again: what waits in the socket is reported at the next turn of the loop.
}

void Link::readAvailable() {
    const auto handler = messageHandler;
    alignas(cmsghdr) char control[SenderCheck::controlSpace];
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
        // Room for the next read and, once its length is known, for the whole frame under way.
        if (!reserveRoom(chunk + std::max(reader.pending(), reader.announcedFrameSize().value_or(0)))) {
            keepRoomFor(reader.pending());
            return;
        }
        iovec vector{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Only this thread closes the descriptor, so it stays valid while it reads.
        const auto count = ::recvmsg(current, &message, MSG_CMSG_CLOEXEC);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                keepRoomForFrameUnderWay();
                return;
            }
            closeOnLoop(true, false);
            return;
        }
        // The descriptors a read brings are closed whether or not any byte came with them.
        const bool fromPeer = senderCheck.fromPeer(message);
        if (count == 0) {
            closeOnLoop(true, false);
            return;
        }
        if (!fromPeer) {
            closeOnLoop(true, true);
            return;
        }
        reader.append(std::span(buffer, static_cast<std::size_t>(count)));
        while (auto body = reader.next()) {
            // The frame's room passes from the reader to the frame's ticket.
            const auto size = std::min(body->size() + 4, reserved);
            reserved -= size;
            auto ticket = std::make_shared<FrameTicket>(size);
            auto decoded = decodeBody(*body);
            if (!decoded) {
                closeOnLoop(true, true);
                return;
            }
            if (handler) {
                (*handler)(std::move(*decoded), std::move(ticket));
            }
        }
        if (reader.overflowed()) {
            closeOnLoop(true, true);
            return;
        }
        // A read that did not fill the buffer most likely emptied the socket: rather than a read more to
        // learn it, the loop's next turn tells (the socket is watched level-triggered while reading).
        if (static_cast<std::size_t>(count) < sizeof buffer) {
            break;
        }
    }
    keepRoomForFrameUnderWay();
}

// Gives back the room of the next read but keeps that of the frame under way, so that it can always be
// finished.
void Link::keepRoomForFrameUnderWay() {
    keepRoomFor(std::max(reader.pending(), reader.announcedFrameSize().value_or(0)));
}

} // namespace halvern::xpc::detail
