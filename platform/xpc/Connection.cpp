#include "platform/xpc/Connection.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/AcceptedConnection.h"
#include "platform/xpc/ConnectingThread.h"
#include "platform/xpc/Link.h"
#include "platform/xpc/RefusedPeers.h"
#include "platform/xpc/RootService.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace halvern::xpc {

namespace {

struct PendingCall {
    ReplyHandler reply;
    ErrorHandler error;
};

// A call sent before resume, held until then.
struct HeldCall {
    CallMessage call;
    PendingCall handlers;
};

Logger log() {
    return Logger("com.tovesmark.halvern", "xpc");
}

// Peers of accepted connections are checked on these few queues, whatever the number of connections, so
// that connections (of any peer, signed or not) cannot make the process start a thread each.
const dispatch::Queue& checkQueue() {
    static const auto* queues = new std::array<dispatch::Queue, 4>{
        dispatch::Queue("com.tovesmark.halvern.xpc.peer-check.1"),
        dispatch::Queue("com.tovesmark.halvern.xpc.peer-check.2"),
        dispatch::Queue("com.tovesmark.halvern.xpc.peer-check.3"),
        dispatch::Queue("com.tovesmark.halvern.xpc.peer-check.4"),
    };
    static std::atomic<unsigned> next{0};
    return (*queues)[next++ % queues->size()];
}

ConnectionError interrupted(const std::string& service) {
    return {ConnectionError::Code::interrupted,
            "The connection to service named " + service + " was interrupted."};
}

ConnectionError invalid(const std::string& service) {
    return {ConnectionError::Code::invalid,
            "The connection to service named " + service + " was invalidated."};
}

// A connected, non-blocking socket to the service, or -1. A full backlog counts as no service: a caller
// never waits here. Made by the process's connecting thread when it keeps one: the service then sees the
// connection made with the program's group.
int connectToService(const std::string& serviceName) {
    const auto path = paths::serviceSocket(serviceName).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return detail::connectStream(address);
}

} // namespace

bool Connection::serviceTakesConnections(const std::string& serviceName) {
    const int descriptor = connectToService(serviceName);
    if (descriptor < 0) {
        return errno == EAGAIN;
    }
    ::close(descriptor);
    return true;
}

struct Connection::State {
    State(std::string serviceName, std::shared_ptr<detail::Link> accepted)
        : serviceName(std::move(serviceName)), accepted(accepted != nullptr), acceptedLink(accepted),
          queue("com.tovesmark.halvern.xpc." + this->serviceName), link(std::move(accepted)),
          lastFrame(dispatch::uptimeNow()) {}

    const std::string serviceName;
    const bool accepted;                              // made by a listener rather than by a client
    const std::shared_ptr<detail::Link> acceptedLink; // the socket a listener accepted, for its peer check
    const dispatch::Queue queue;
    std::weak_ptr<Connection> self;
    std::atomic<pid_t> peerPid{0};
    std::atomic<uid_t> peerUid{static_cast<uid_t>(-1)}; // a client's, once connected

    std::mutex mutex;
    Interface remoteInterface;                 // behind mutex
    bool hasRemoteInterface = false;           // behind mutex
    Interface exportedInterface;               // behind mutex
    std::shared_ptr<ExportedObject> exported;  // behind mutex
    std::string requirement;                   // behind mutex
    Callers callers;                           // behind mutex
    std::function<void()> interruptionHandler; // behind mutex
    std::function<void()> invalidationHandler; // behind mutex
    bool resumed = false;                      // behind mutex
    bool invalidated = false;                  // behind mutex

    // The rest belongs to `queue`.
    std::shared_ptr<detail::Link> link; // the current socket; a client connects when it first sends
    bool started = false;
    bool ended = false;
    std::vector<HeldCall> held;
    // What the peer may call, when the service names its callers.
    std::optional<std::set<std::string>> callable;
    std::map<std::uint64_t, PendingCall> pending;
    std::uint64_t nextSequence = 1;
    std::atomic<double> lastFrame;     // uptime of the last frame received (of the acceptance before any)
    std::atomic<bool> finished{false}; // set with `ended`, for readers off the queue
    std::atomic<bool> repliesOnArrival{false};

    // On a check queue, once resumed: an accepted connection checks its peer, then (on its own queue,
    // without a thread of its own when the queue is idle) reads or ends.
    void checkAndStart() {
        bool passes = false;
        std::optional<std::set<std::string>> selectors;
        try {
            const auto [requirement, bound] = currentPeerTerms();
            const int socket = acceptedLink->socket();
            if (socket >= 0 && requirement.empty() && bound.empty()) {
                passes = true;
            } else if (socket >= 0) {
                // One examination of the peer, whatever is asked of it.
                const auto peer = detail::examinePeer(acceptedLink->peer(), socket, true);
                const bool requirementMet =
                    detail::satisfiesRequirement(peer, requirement) == codesign::PeerCheck::satisfies;
                passes = requirementMet;
                if (passes && !bound.empty()) {
                    selectors = callableSelectors(bound, peer);
                    passes = !selectors->empty();
                }
                // Logged for a peer still waiting on its end, not for one that only looked whether the
                // service takes connections and left.
                if (!passes && detail::peerSocketInode(socket)) {
                    detail::RefusedPeerLog::shared().refused(serviceName, acceptedLink->peer().pid, peer,
                                                             requirementMet);
                }
            }
        } catch (const std::exception& error) {
            log().error("Cannot check a peer of {}: {}", serviceName, error.what());
        }
        queue.sync([&] {
            guarded([&] {
                started = true;
                callable = std::move(selectors);
                if (!passes) {
                    end(); // a refused peer gets no reply; why was logged, once per process
                    return;
                }
                if (ended || !link) {
                    return;
                }
                peerPid = link->peer().pid;
                listen(link);
                flushHeld();
            });
        });
    }

    // On the queue, once resumed: a client sends what was held.
    void start() {
        started = true;
        flushHeld();
    }

    void flushHeld() {
        for (auto& call : std::exchange(held, {})) {
            transmit(std::move(call.call), std::move(call.handlers));
        }
    }

    // On the queue: runs the work; what escapes it ends the connection instead of the process.
    template <typename Work>
    void guarded(Work&& work) {
        try {
            work();
        } catch (const std::exception& error) {
            log().error("Ending a connection of {}: {}", serviceName, error.what());
            endAfterFailure();
        } catch (...) {
            log().error("Ending a connection of {}", serviceName);
            endAfterFailure();
        }
    }

    void endAfterFailure() noexcept {
        try {
            end();
        } catch (...) {
            ended = true; // a handler failed as well: the connection is over all the same
            finished = true;
        }
    }

    // An accepted connection whose peer sends no complete frame for idleTimeout, with no call of it in
    // progress, is closed, so that idle peers cannot hold the listener's descriptors. The watch runs on a
    // check queue and looks at the connection's queue only to end it, so that watches falling due together
    // take no thread each, and a connection busy with a call holds up no check.
    void watchIdleness(double delay) {
        checkQueue().asyncAfter(delay, [weak = self] {
            const auto owner = weak.lock();
            if (!owner) {
                return;
            }
            auto& state = *owner->state;
            if (state.finished.load()) {
                return;
            }
            if (state.acceptedLink->callsInProgress() > 0) {
                state.watchIdleness(idleTimeout);
                return;
            }
            const auto idle = dispatch::uptimeNow() - state.lastFrame.load();
            if (idle < idleTimeout) {
                state.watchIdleness(idleTimeout - idle);
                return;
            }
            state.queue.sync([&] { state.guarded([&] { state.end(); }); });
        });
    }

    std::string currentRequirement() {
        std::lock_guard lock(mutex);
        return requirement;
    }

    std::pair<std::string, Callers> currentPeerTerms() {
        std::lock_guard lock(mutex);
        return {requirement, callers};
    }

    void listen(const std::shared_ptr<detail::Link>& current) {
        std::weak_ptr<detail::Link> weakLink = current;
        current->start(
            [owner = self.lock(), weakLink](Message message, std::shared_ptr<detail::FrameTicket> ticket) {
                // What can be handled at once is, here, when the queue is free: no thread is woken for it.
                auto& current = *owner->state;
                bool handled = false;
                if (current.mayHandleOnArrival(message)) {
                    current.queue.trySync([&] {
                        current.guarded(
                            [&] { current.receivedOnArrival(weakLink.lock(), message, handled); });
                    });
                }
                if (handled) {
                    return;
                }
                // The ticket goes with the block: the frame's room is given back once it has been handled.
                owner->state->queue.async(
                    [owner, weakLink, message = std::move(message), ticket = std::move(ticket)]() mutable {
                        auto& state = *owner->state;
                        state.guarded([&] { state.received(weakLink.lock(), std::move(message)); });
                    });
            },
            [owner = self.lock(), weakLink](bool violation) {
                owner->state->queue.async([owner, weakLink, violation] {
                    auto& state = *owner->state;
                    state.guarded([&] { state.linkClosed(weakLink.lock(), violation); });
                });
            });
    }

    // On the queue: the client's link, connecting and checking the service first when there is none.
    bool ensureLink() {
        if (link) {
            return true;
        }
        const int descriptor = connectToService(serviceName);
        if (descriptor < 0) {
            return false;
        }
        auto fresh = std::make_shared<detail::Link>(descriptor);
        const auto requirement = currentRequirement();
        const auto verdict = detail::checkPeer(fresh->peer(), descriptor, requirement, false);
        // An unprivileged client cannot look into a root daemon: it trusts one that only root can have
        // started on that socket, from a program that satisfies the requirement.
        const bool trusted = verdict == codesign::PeerCheck::satisfies ||
                             (verdict == codesign::PeerCheck::notInspectable &&
                              detail::trustsRootService(serviceName, fresh->peer(), requirement));
        if (!trusted) {
            fresh->close();
            return false;
        }
        peerPid = fresh->peer().pid;
        peerUid = fresh->peer().uid;
        link = std::move(fresh);
        listen(link);
        return true;
    }

    // On the queue.
    void send(CallMessage call, PendingCall handlers) {
        if (ended) {
            fail(handlers, invalid(serviceName));
            return;
        }
        if (!started) {
            held.push_back({std::move(call), std::move(handlers)});
            return;
        }
        transmit(std::move(call), std::move(handlers));
    }

    void transmit(CallMessage call, PendingCall handlers) {
        auto frame = frameOf(call);
        if (!frame) {
            fail(handlers, invalid(serviceName));
            return;
        }
        if (!ensureLink()) {
            fail(handlers, invalid(serviceName));
            end();
            return;
        }
        sendFrame(call.sequence, std::move(handlers), std::move(*frame));
    }

    // On the queue: sends the call as transmit does when it can be sent now without connecting and without
    // failing, and says whether it did; otherwise leaves the call's handlers as they were.
    bool transmitAtOnce(CallMessage& call, PendingCall& handlers) {
        if (!started || ended || !link) {
            return false;
        }
        auto frame = frameOf(call);
        if (!frame) {
            return false;
        }
        sendFrame(call.sequence, std::move(handlers), std::move(*frame));
        return true;
    }

    // On the queue: the call numbered and framed, when the remote interface holds it and it can be framed.
    std::optional<std::vector<std::uint8_t>> frameOf(CallMessage& call) {
        {
            std::lock_guard lock(mutex);
            if (hasRemoteInterface && !remoteInterface.accepts(call.selector, call.arguments)) {
                return std::nullopt;
            }
        }
        call.sequence = nextSequence++;
        return encodeFrame(call);
    }

    // On the queue, with a link: the call waits for its reply from now on.
    void sendFrame(std::uint64_t sequence, PendingCall handlers, std::vector<std::uint8_t> frame) {
        pending.emplace(sequence, std::move(handlers));
        link->send(std::move(frame));
    }

    // On the queue: a message that arrived on `from`.
    void received(const std::shared_ptr<detail::Link>& from, Message message) {
        if (ended || !from || from != link) {
            return;
        }
        lastFrame = dispatch::uptimeNow();
        if (auto* reply = std::get_if<ReplyMessage>(&message)) {
            const auto found = pending.find(reply->sequence);
            if (found == pending.end()) {
                return;
            }
            auto handlers = std::move(found->second);
            pending.erase(found);
            if (handlers.reply) {
                handlers.reply(std::move(reply->value));
            }
            return;
        }
        auto& call = std::get<CallMessage>(message);
        const auto object = deliverableTo(call);
        if (!object) {
            return; // not part of what is exported to this peer: no reply
        }
        object->receive(call.selector, std::move(call.arguments), detail::makeReply(link, call.sequence));
    }

    // Whether the message may be handled where it arrives: a call the exported object may answer at once, or
    // a reply when the connection's replies are handled on arrival.
    bool mayHandleOnArrival(const Message& message) const {
        return std::holds_alternative<CallMessage>(message) || repliesOnArrival.load();
    }

    // On the queue, on the thread that read the message from `from`, for one that mayHandleOnArrival: handles
    // it as received() would where that is quick (a reply; a call that the exported object answers at once),
    // setting `handled` once it takes the message; otherwise leaves the message for received().
    void receivedOnArrival(const std::shared_ptr<detail::Link>& from, Message& message, bool& handled) {
        if (ended || !from || from != link) {
            return;
        }
        if (std::holds_alternative<ReplyMessage>(message)) {
            handled = true;
            received(from, std::move(message));
            return;
        }
        const auto& call = std::get<CallMessage>(message);
        const auto object = deliverableTo(call);
        if (object &&
            object->answerAtOnce(call.selector, call.arguments, detail::makeReply(link, call.sequence))) {
            handled = true;
            lastFrame = dispatch::uptimeNow();
        }
    }

    // The exported object, when the call is part of what it exports to this peer.
    std::shared_ptr<ExportedObject> deliverableTo(const CallMessage& call) {
        std::lock_guard lock(mutex);
        if (!exported || !exportedInterface.accepts(call.selector, call.arguments) ||
            (callable && callable->count(call.selector) == 0)) {
            return nullptr;
        }
        return exported;
    }

    // On the queue: the peer closed `from` or broke the protocol.
    void linkClosed(const std::shared_ptr<detail::Link>& from, bool violation) {
        if (ended || !from || from != link) {
            return;
        }
        link.reset();
        if (accepted || violation) {
            end();
            return;
        }
        // The service went away: the calls in flight fail; the next call connects anew.
        for (auto& [sequence, handlers] : std::exchange(pending, {})) {
            fail(handlers, interrupted(serviceName));
        }
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            handler = interruptionHandler;
        }
        if (handler) {
            handler();
        }
    }

    // On the queue: the end of the connection, for good.
    void end() {
        if (ended) {
            return;
        }
        ended = true;
        finished = true;
        if (link) {
            link->close();
            link.reset();
        }
        const auto error = invalid(serviceName);
        for (auto& [sequence, handlers] : std::exchange(pending, {})) {
            fail(handlers, error);
        }
        for (auto& call : std::exchange(held, {})) {
            fail(call.handlers, error);
        }
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            invalidated = true;
            handler = std::move(invalidationHandler);
            // Let go of everything the owner gave, so that cycles through the handlers end here.
            invalidationHandler = nullptr;
            interruptionHandler = nullptr;
            exported.reset();
        }
        if (handler) {
            handler();
        }
    }

    static void fail(PendingCall& handlers, const ConnectionError& error) {
        if (handlers.error) {
            handlers.error(error);
        }
    }
};

namespace detail {

void endRefusedConnection(const std::shared_ptr<Connection>& connection) {
    auto& state = connection->internals();
    state.queue.sync([&] { state.guarded([&] { state.end(); }); });
}

std::shared_ptr<Connection> makeAcceptedConnection(const std::string& serviceName,
                                                   std::shared_ptr<Link> link) {
    auto connection =
        std::make_shared<Connection>(std::make_unique<Connection::State>(serviceName, std::move(link)));
    connection->internals().self = connection;
    return connection;
}

} // namespace detail

Connection::Connection(std::unique_ptr<State> state) : state(std::move(state)) {}

Connection::~Connection() {
    // Only reached once nothing holds the connection: no socket is open for it any more.
    if (state->link) {
        state->link->close();
    }
}

std::shared_ptr<Connection> Connection::machService(std::string serviceName) {
    auto connection = std::make_shared<Connection>(std::make_unique<State>(std::move(serviceName), nullptr));
    connection->state->self = connection;
    return connection;
}

const std::string& Connection::serviceName() const {
    return state->serviceName;
}

void Connection::setRemoteInterface(Interface interface) {
    std::lock_guard lock(state->mutex);
    state->remoteInterface = std::move(interface);
    state->hasRemoteInterface = true;
}

void Connection::setExportedInterface(Interface interface) {
    std::lock_guard lock(state->mutex);
    state->exportedInterface = std::move(interface);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    std::lock_guard lock(state->mutex);
    if (!state->invalidated) {
        state->exported = std::move(object);
    }
}

void Connection::setCodeSigningRequirement(std::string requirement) {
    std::lock_guard lock(state->mutex);
    state->requirement = std::move(requirement);
}

void Connection::setCallers(Callers callers) {
    std::lock_guard lock(state->mutex);
    state->callers = std::move(callers);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(state->mutex);
    if (!state->invalidated) {
        state->interruptionHandler = std::move(handler);
    }
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(state->mutex);
    if (!state->invalidated) {
        state->invalidationHandler = std::move(handler);
    }
}

void Connection::handleRepliesOnArrival() {
    state->repliesOnArrival = true;
}

void Connection::resume() {
    {
        std::lock_guard lock(state->mutex);
        if (state->resumed) {
            return;
        }
        state->resumed = true;
    }
    if (state->accepted) {
        state->watchIdleness(idleTimeout);
        checkQueue().async([self = shared_from_this()] { self->state->checkAndStart(); });
        return;
    }
    state->queue.async([self = shared_from_this()] { self->state->start(); });
}

void Connection::invalidate() {
    state->queue.async([self = shared_from_this()] {
        auto& state = *self->state;
        state.guarded([&] { state.end(); });
    });
}

RemoteProxy Connection::remoteObjectProxy(ErrorHandler errorHandler) {
    return RemoteProxy(shared_from_this(), std::move(errorHandler));
}

pid_t Connection::processIdentifier() const {
    return state->peerPid.load();
}

uid_t Connection::effectiveUserIdentifier() const {
    return state->accepted ? state->acceptedLink->peer().uid : state->peerUid.load();
}

void RemoteProxy::call(std::string selector, std::vector<Value> arguments, ReplyHandler reply) const {
    CallMessage call{0, std::move(selector), std::move(arguments)};
    PendingCall handlers{std::move(reply), errorHandler};
    auto& state = connection->internals();
    // A connection that is free and connected sends on the calling thread (a non-blocking write), rather than
    // waking another for it; one that must first connect, or is busy, sends on its queue.
    bool sent = false;
    state.queue.trySync([&] { state.guarded([&] { sent = state.transmitAtOnce(call, handlers); }); });
    if (sent) {
        return;
    }
    state.queue.async(
        [connection = connection, call = std::move(call), handlers = std::move(handlers)]() mutable {
            auto& state = connection->internals();
            state.guarded([&] { state.send(std::move(call), std::move(handlers)); });
        });
}

} // namespace halvern::xpc
