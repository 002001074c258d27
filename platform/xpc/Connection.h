#pragma once

#include "platform/xpc/Callers.h"
#include "platform/xpc/Interface.h"
#include "platform/xpc/Reply.h"
#include "platform/xpc/Value.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvern::xpc {

// Why a call got no reply.
struct ConnectionError {
    enum class Code { interrupted = 4097, invalid = 4099 };
    Code code = Code::invalid;
    std::string description;
};

// The object exported on a connection. Calls of one connection arrive one at a time, in order, on the
// connection's own serial queue, already checked against the exported interface.
class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    virtual void receive(const std::string& selector, std::vector<Value> arguments, Reply reply) = 0;
    // Answers the call at once, if it can without waiting and with little work, and says whether it did; the
    // call is then not received. It runs on the thread that read the call, holding the connection's queue, so
    // that a call answered this way wakes no thread; every other socket of the process waits for it.
    virtual bool answerAtOnce(const std::string& /*selector*/, const std::vector<Value>& /*arguments*/,
                              const Reply& /*reply*/) {
        return false;
    }
};

using ReplyHandler = std::function<void(Value)>;
using ErrorHandler = std::function<void(const ConnectionError&)>;

class Connection;

// Sends calls to the object on the other end. When the connection is interrupted or invalidated before a
// call's reply arrives, the proxy's error handler runs instead of the reply handler.
class RemoteProxy {
public:
    void call(std::string selector, std::vector<Value> arguments, ReplyHandler reply) const;

private:
    RemoteProxy(std::shared_ptr<Connection> connection, ErrorHandler errorHandler)
        : connection(std::move(connection)), errorHandler(std::move(errorHandler)) {}
    std::shared_ptr<Connection> connection;
    ErrorHandler errorHandler;

    friend class Connection;
};

// One connection to a named service (the Unix socket of that name in the runtime folder), made by a client or
// handed to a listener's delegate. Configure it, then resume it.
//
// A client connection connects when its first call is sent. When a code-signing requirement is set, the
// peer's process (learnt from the socket and pinned by a pidfd) must satisfy it before any call is sent or
// delivered (see codesign::checkPeerProcess: besides its signature, it runs no code its signature does not
// cover and is not traced; the peer of an accepted connection also holds its end of the socket as only the
// program it runs now can have opened it): a client whose service fails is invalidated; an accepted
// connection whose peer fails is closed without a reply. A client that may not look into its service's
// process (an unprivileged client of a root daemon) trusts it only as a root daemon of its launch
// description (see detail::trustsRootService). A service binds its selectors to its callers (setCallers): the
// peer of an accepted connection must then be one of them, and a call of a selector none of its callers may
// call gets no reply, as a call the interface does not hold. Whatever requirement is set, every message must
// have been written by the peer process itself: bytes from any other process close the connection.
//
// A client whose service goes away after connecting is interrupted (pending calls get the error handler, the
// interruption handler runs) and connects anew at its next call; a service missing at connect time, a
// protocol violation or invalidate() invalidates the connection for good. An accepted connection whose peer
// sends no complete frame for idleTimeout seconds while none of its calls is in progress is closed. Handlers,
// replies and delivered calls run on the connection's serial queue; what a handler or the exported object
// throws ends the connection (and is logged). After invalidation the connection lets go of its handlers and
// its exported object.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Seconds an accepted connection may stay idle (see above), on the queues' clock. Well above the
    // callers' own time-outs (a few seconds), which end their connections first.
    static constexpr double idleTimeout = 30;

    // A client connection to the service (a launch daemon's service: privileged on the original platform).
    static std::shared_ptr<Connection> machService(std::string serviceName);
    // Whether a listener takes connections on the service's socket, asked as every connection of the process is
    // made (by its connecting thread, when it keeps one): a service that refuses a process for a connection made
    // without the program's group never sees one. The connection is closed without a word; a full backlog
    // counts as a listener.
    static bool serviceTakesConnections(const std::string& serviceName);

    ~Connection();

    const std::string& serviceName() const;

    void setRemoteInterface(Interface interface);
    void setExportedInterface(Interface interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    // Empty: no requirement.
    void setCodeSigningRequirement(std::string requirement);
    // An accepted connection's: the programs that may call its service, and what each may call. Empty: any
    // peer that meets the requirement may call every selector of the exported interface.
    void setCallers(Callers callers);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    // A client's reply handlers are short and never wait: each reply then runs on the thread that read it,
    // holding the connection's queue when that is free, rather than on a thread woken for it.
    void handleRepliesOnArrival();

    // Starts the connection; further calls do nothing.
    void resume();
    // Ends the connection for good; may be called from any thread, any number of times.
    void invalidate();

    RemoteProxy remoteObjectProxy(ErrorHandler errorHandler);

    // The peer's process, once known; 0 before.
    pid_t processIdentifier() const;
    // The peer's effective user as the kernel gave it when the peer connected (SO_PEERCRED), never as a
    // message says: for an accepted connection known from the start; (uid_t)-1 for a client before it
    // connects.
    uid_t effectiveUserIdentifier() const;

    // The implementation's own; not for callers.
    struct State;
    explicit Connection(std::unique_ptr<State> state);
    State& internals() const { return *state; }

private:
    std::unique_ptr<State> state;
};

} // namespace halvern::xpc
