/*
 * Wraps one listening socket in a state object that the socket loop polls. When the socket is
 * readable, the state accepts every pending client and wraps each in a Link and an accepted
 * connection. Each connection is then handed to the listener's dispatch queue, where the delegate
 * accepts or refuses it. The Listener owns the state, while the state holds the Listener and the
 * delegate only weakly. Registering, accepting and closing all happen on the loop thread, and the
 * state's mutex guards the descriptor, token and weak references.
 */
#include "platform/xpc/Listener.h"

#include "platform/dispatch/Queue.h"
#include "platform/launch/ServiceSocket.h"
#include "platform/log/Logger.h"
#include "platform/xpc/AcceptedConnection.h"
#include "platform/xpc/IoLoop.h"
#include "platform/xpc/Link.h"

#include <cerrno>
#include <mutex>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::xpc {

// Accepts the connections of one listening socket on the socket loop and offers them to the delegate on the
// listener's queue.
struct Listener::State : detail::Pollable, std::enable_shared_from_this<Listener::State> {
    // The dispatch queue is named after the service, so each listener has its own queue for
    // offering connections.
    State(std::string serviceName, int descriptor)
        : serviceName(std::move(serviceName)),
          queue("com.tovesmark.halvern.xpc.listener." + this->serviceName), descriptor(descriptor) {}

    ~State() override {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }

    // The event mask is not needed: accept4 is called until it fails, which drains the whole
    // backlog in one turn.
    void onEvents(std::uint32_t) override {
        for (;;) {
            int client = -1;
            {
                std::lock_guard lock(mutex);
                if (descriptor < 0) {
                    return;
                }
                // The socket is made non-blocking because Link takes over only non-blocking
                // sockets. The check and the accept both run under the mutex that stop() also
                // takes.
                client = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            }
            if (client < 0) {
                // A client that hung up before it was accepted gives ECONNABORTED, and the loop
                // moves on to the next one instead of ending the batch.
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return; // EAGAIN, or out of descriptors: the backlog waits for the next turn
            }
            // No admission is passed, so these links count against no connection quota.
            auto connection =
                detail::makeAcceptedConnection(serviceName, std::make_shared<detail::Link>(client));
            // The state is captured, so it outlives the Listener until the offer has run; without
            // an owner, the connection is then invalidated.
            queue.async([self = shared_from_this(), connection] { self->offer(connection); });
        }
    }

    // On the listener's queue.
    void offer(const std::shared_ptr<Connection>& connection) {
        std::shared_ptr<ListenerDelegate> current;
        std::shared_ptr<Listener> listener;
        {
            // Both weak references are locked under the mutex, but the delegate is called after it
            // is released, so the delegate may call setDelegate() or invalidate().
            std::lock_guard lock(mutex);
            current = delegate.lock();
            listener = owner.lock();
        }
        // With no delegate, no live Listener or a false answer, the connection is closed.
        if (!current || !listener || !current->shouldAcceptNewConnection(*listener, connection)) {
            connection->invalidate();
        }
    }

    void stop() {
        // Closing happens on the loop thread, where onEvents also runs, and the registration is
        // removed before the descriptor is closed, as IoLoop requires.
        detail::IoLoop::shared().run([self = shared_from_this()] {
            std::lock_guard lock(self->mutex);
            if (self->token != 0) {
                detail::IoLoop::shared().remove(self->descriptor, self->token);
                self->token = 0;
            }
            if (self->descriptor >= 0) {
                ::close(self->descriptor);
                self->descriptor = -1;
            }
        });
    }

    const std::string serviceName;
    const dispatch::Queue queue;
    std::mutex mutex;
    int descriptor;                           // behind mutex; -1 once closed
    std::uint64_t token = 0;                  // behind mutex
    bool resumed = false;                     // behind mutex
    std::weak_ptr<ListenerDelegate> delegate; // behind mutex
    std::weak_ptr<Listener> owner;            // behind mutex
};

std::shared_ptr<Listener> Listener::machService(std::string serviceName, mode_t socketMode) {
    // Any failure, including a socket that is already taken, is logged and gives no listener.
    auto socket = launch::listeningSocket(serviceName, socketMode);
    if (!socket.isValid()) {
        Logger("com.tovesmark.halvern", "xpc").error("Cannot listen for {}: {}", serviceName, socket.error);
        return nullptr;
    }
    auto state = std::make_shared<State>(serviceName, socket.descriptor);
    auto listener = std::make_shared<Listener>(std::move(serviceName), std::move(state));
    // Set after both objects exist; a weak reference avoids a cycle, since the Listener owns the
    // state through a shared pointer.
    listener->state->owner = listener;
    return listener;
}

Listener::Listener(std::string name, std::shared_ptr<State> state)
    : name(std::move(name)), state(std::move(state)) {}

Listener::~Listener() {
    // Once stop() has run, the state lives on only until the loop has removed it and finished any
    // pending offers.
    state->stop();
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    std::lock_guard lock(state->mutex);
    state->delegate = std::move(delegate);
}

void Listener::resume() {
    detail::IoLoop::shared().run([state = state] {
        std::lock_guard lock(state->mutex);
        // After invalidate() the descriptor is -1, so a later resume() registers nothing.
        if (state->resumed || state->descriptor < 0) {
            return;
        }
        state->resumed = true;
        state->token = detail::IoLoop::shared().add(state->descriptor, EPOLLIN, state);
    });
}

void Listener::invalidate() {
    state->stop();
}

} // namespace halvern::xpc
