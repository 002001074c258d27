#pragma once

#include "platform/xpc/ConnectionQuota.h"
#include "platform/xpc/FrameBudget.h"
#include "platform/xpc/FrameReader.h"
#include "platform/xpc/IoLoop.h"
#include "platform/xpc/Message.h"
#include "platform/xpc/PeerProcess.h"
#include "platform/xpc/SenderStamp.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvern::xpc::detail {

// One connected stream socket carrying frames. Reading and closing happen on the socket loop's thread;
// frames may be sent from any thread. Every read is checked against the peer the socket names: bytes
// written by any other process (a child that inherited the socket, a process it was passed to) close the
// link before they are framed.
class Link : public Pollable, public std::enable_shared_from_this<Link> {
public:
    // A frame handed on holds its bytes' room in the process's frame budget until its ticket goes.
    using MessageHandler = std::function<void(Message, std::shared_ptr<FrameTicket>)>;
    // `violation`: the peer broke the protocol (a malformed or oversized frame, bytes from another
    // process); otherwise it went away, or stopped reading what is sent to it.
    using CloseHandler = std::function<void(bool violation)>;

    // Frames not yet written to a peer beyond this close the link: a peer that does not read its replies
    // cannot make the process hold them without end. Two of the largest frames fit.
    static constexpr std::size_t largestOutbox = 2 * (std::size_t{maximumFrameLength} + 4);

    // Takes over a connected, non-blocking socket, learns its peer and has the kernel mark each message
    // with its writer. `admission`: the socket's place in its listener's quota, given back at closing.
    explicit Link(int descriptor, std::unique_ptr<ConnectionQuota::Admission> admission = nullptr);
    ~Link() override;

    const PeerProcess& peer() const { return peerProcess; }
    // The socket, for checks of its peer before the link starts; -1 once closed.
    int socket();

    // Starts reading. The handlers run on the loop's thread, the close handler at most once, and neither
    // after close(). A message handler may close the link.
    void start(MessageHandler onMessage, CloseHandler onClose);

    // Queues the frame; false when the link is closed, or closes now because the peer has left too many
    // frames unread.
    bool send(std::vector<std::uint8_t> frame);

    // Closes the socket; no handler runs afterwards.
    void close();

    // Calls delivered from this link whose reply has not been sent (or given up).
    void callDelivered() { ++openCalls; }
    void callAnswered() { --openCalls; }
    int callsInProgress() const { return openCalls.load(); }

    void onEvents(std::uint32_t events) override;

private:
    void closeOnLoop(bool notify, bool violation);
    void readAvailable();
    void resumeReading();
    bool reserveRoom(std::size_t bytes);
    void keepRoomFor(std::size_t bytes);
    void keepRoomForFrameUnderWay();
    void writeAvailableLocked();
    std::uint32_t eventsLocked() const;

    const PeerProcess peerProcess;
    const SenderCheck senderCheck;
    FrameReader reader;       // the loop thread's
    std::size_t reserved = 0; // the loop thread's: room held in the frame budget for `reader`
    // The loop thread's after start; shared, so that a handler that closes the link (running on the loop's
    // thread) does not destroy itself while it runs.
    std::shared_ptr<const MessageHandler> messageHandler;
    CloseHandler closeHandler; // the loop thread's after start
    std::atomic<int> openCalls{0};

    std::mutex mutex;
    int descriptor;                               // behind mutex; -1 once closed
    std::uint64_t token = 0;                      // behind mutex
    std::deque<std::vector<std::uint8_t>> outbox; // behind mutex: frames not yet written
    std::size_t outboxBytes = 0;                  // behind mutex: bytes of outbox not yet written
    std::size_t written = 0;                      // behind mutex: bytes of outbox.front() already written
    bool closing = false;                         // behind mutex
    bool paused = false;                          // behind mutex: waiting for room in the frame budget
    std::unique_ptr<ConnectionQuota::Admission> admission; // behind mutex; given back at closing
};

} // namespace halvern::xpc::detail
