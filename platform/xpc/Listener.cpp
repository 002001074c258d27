#include "platform/xpc/Listener.h"

#include "platform/dispatch/Queue.h"
#include "platform/launch/ServiceSocket.h"
#include "platform/log/Logger.h"
#include "platform/xpc/AcceptedConnection.h"
#include "platform/xpc/IoLoop.h"
#include "platform/xpc/Link.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::xpc {
namespace {

// How long a listener out of descriptors waits before it accepts again; the connections wait in the backlog
// meanwhile.
constexpr std::chrono::milliseconds backOff{100};

Logger log() {
    return Logger("com.tovesmark.halvern", "xpc");
}

uid_t userOf(int descriptor) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return static_cast<uid_t>(-1);
    }
    return credentials.uid;
}

} // namespace

// Accepts the connections of one listening socket on the socket loop and offers them to the delegate on the
// listener's queue.
struct Listener::State : detail::Pollable, std::enable_shared_from_this<Listener::State> {
    State(std::string serviceName, int descriptor)
        : serviceName(std::move(serviceName)),
          queue("com.tovesmark.halvern.xpc.listener." + this->serviceName), descriptor(descriptor) {}

    ~State() override {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }

    // On the loop's thread.
    void onEvents(std::uint32_t) override {
        for (;;) {
            int client = -1;
            {
                std::lock_guard lock(mutex);
                if (descriptor < 0 || waiting) {
                    return;
                }
                client = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            }
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    waitForDescriptors(errno);
                }
                return;
            }
            try {
                admit(client);
            } catch (const std::exception& error) {
                log().error("Cannot take a connection to {}: {}", serviceName, error.what());
            }
        }
    }

    // On the loop's thread: offers the new connection to the delegate, when its user may hold another.
    void admit(int client) {
        auto admission = detail::ConnectionQuota::shared().admit(userOf(client));
        if (!admission) {
            ::close(client);
            return;
        }
        auto connection = detail::makeAcceptedConnection(
            serviceName, std::make_shared<detail::Link>(client, std::move(admission)));
        queue.async([self = shared_from_this(), connection] { self->offer(connection); });
    }

    // On the loop's thread: out of descriptors (or kernel memory), the listening socket stays readable and
    // would be reported at once again; it is left alone for a moment instead, and served again after.
    void waitForDescriptors(int error) {
        {
            std::lock_guard lock(mutex);
            if (token == 0) {
                return;
            }
            waiting = true;
            detail::IoLoop::shared().modify(descriptor, token, 0);
        }
        if (!reportedShortage) {
            reportedShortage = true;
            log().error("Cannot accept connections to {} for now: {}", serviceName, std::strerror(error));
        }
        detail::IoLoop::shared().runAfter(backOff, [weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            std::lock_guard lock(self->mutex);
            self->waiting = false;
            if (self->token != 0) {
                detail::IoLoop::shared().modify(self->descriptor, self->token, EPOLLIN);
            }
        });
    }

    // On the listener's queue.
    void offer(const std::shared_ptr<Connection>& connection) {
        std::shared_ptr<ListenerDelegate> current;
        std::shared_ptr<Listener> listener;
        {
            std::lock_guard lock(mutex);
            current = delegate.lock();
            listener = owner.lock();
        }
        bool accepted = false;
        try {
            accepted = current && listener && current->shouldAcceptNewConnection(*listener, connection);
        } catch (const std::exception& error) {
            log().error("The delegate of {} failed on a new connection: {}", serviceName, error.what());
        } catch (...) {
            log().error("The delegate of {} failed on a new connection", serviceName);
        }
        if (!accepted) {
            detail::endRefusedConnection(connection);
        }
    }

    void stop() {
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
    bool waiting = false;                     // behind mutex: backing off while out of descriptors
    bool reportedShortage = false;            // the loop thread's: logged once per listener
};

std::shared_ptr<Listener> Listener::machService(std::string serviceName, mode_t socketMode) {
    auto socket = launch::listeningSocket(serviceName, socketMode);
    if (!socket.isValid()) {
        Logger("com.tovesmark.halvern", "xpc").error("Cannot listen for {}: {}", serviceName, socket.error);
        return nullptr;
    }
    // Accepted connections inherit it: every message is marked with its writer, even what a peer writes
    // before its connection is accepted.
    detail::askForSenderStamps(socket.descriptor);
    auto state = std::make_shared<State>(serviceName, socket.descriptor);
    auto listener = std::make_shared<Listener>(std::move(serviceName), std::move(state));
    listener->state->owner = listener;
    return listener;
}

Listener::Listener(std::string name, std::shared_ptr<State> state)
    : name(std::move(name)), state(std::move(state)) {}

Listener::~Listener() {
    state->stop();
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    std::lock_guard lock(state->mutex);
    state->delegate = std::move(delegate);
}

void Listener::resume() {
    detail::IoLoop::shared().run([state = state] {
        std::lock_guard lock(state->mutex);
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
