#pragma once

#include "platform/xpc/FrameReader.h"
#include "platform/xpc/IoLoop.h"
#include "platform/xpc/Message.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvern::xpc::detail {

// The process at the other end of a socket: its pid as the socket reports it and a pidfd that pins that very
// process (-1 when none could be had).
struct PeerProcess {
    pid_t pid = 0;
    int pidfd = -1;
};

// Whether the peer satisfies the code-signing requirement; an empty requirement asks nothing. Without a
// pidfd the process cannot be pinned, and it fails.
bool peerSatisfies(const PeerProcess& peer, const std::string& requirement);

// One connected stream socket carrying frames. Reading and closing happen on the socket loop's thread;
// frames may be sent from any thread.
class Link : public Pollable, public std::enable_shared_from_this<Link> {
public:
    using MessageHandler = std::function<void(Message)>;
    // `violation`: the peer broke the protocol (a malformed or oversized frame); otherwise it went away.
    using CloseHandler = std::function<void(bool violation)>;

    // Takes over a connected, non-blocking socket and learns its peer.
    explicit Link(int descriptor);
    ~Link() override;

    const PeerProcess& peer() const { return peerProcess; }

    // Starts reading. The handlers run on the loop's thread, the close handler at most once, and neither
    // after close().
    void start(MessageHandler onMessage, CloseHandler onClose);

    // Queues the frame; false when the link is closed.
    bool send(std::vector<std::uint8_t> frame);

    // Closes the socket; no handler runs afterwards.
    void close();

    void onEvents(std::uint32_t events) override;

private:
    void closeOnLoop(bool notify, bool violation);
    void readAvailable();
    void writeAvailableLocked();

    const PeerProcess peerProcess;
    FrameReader reader;            // the loop thread's
    MessageHandler messageHandler; // the loop thread's after start
    CloseHandler closeHandler;     // the loop thread's after start

    std::mutex mutex;
    int descriptor;                               // behind mutex; -1 once closed
    std::uint64_t token = 0;                      // behind mutex
    std::deque<std::vector<std::uint8_t>> outbox; // behind mutex: frames not yet written
    std::size_t written = 0;                      // behind mutex: bytes of outbox.front() already written
    bool closing = false;                         // behind mutex
};

} // namespace halvern::xpc::detail
