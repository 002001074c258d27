#include "shared/bridge/TrafficBridgeCall.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvern::trafficbridge {
namespace {

// The state one call shares between its reply, its handlers and its time-out: whichever answers first
// wins, the caller's block runs outside the lock, and what the call does with its connection afterwards
// (`after`, told whether the call failed) runs after it.
class OnceCompletion {
public:
    using After = std::function<void(bool failed)>;

    OnceCompletion(After after, CallReply reply) : after(std::move(after)), reply(std::move(reply)) {}

    void operator()(CallOutcome outcome) {
        CallReply caller;
        After then;
        {
            std::lock_guard lock(mutex);
            if (finished) {
                return;
            }
            finished = true;
            caller = std::move(reply);
            then = std::move(after);
        }
        const bool failed = std::holds_alternative<CallFailure>(outcome);
        if (caller) {
            caller(std::move(outcome));
        }
        if (then) {
            then(failed);
        }
    }

    bool isFinished() {
        std::lock_guard lock(mutex);
        return finished;
    }

private:
    std::mutex mutex;
    bool finished = false; // behind mutex
    After after;           // behind mutex; released once answered
    CallReply reply;       // behind mutex
};

CallFailure failure(CallFailure::Reason reason, std::optional<xpc::ConnectionError> error = std::nullopt) {
    return CallFailure{reason, std::move(error)};
}

// A connection to the service whose peer must be signed as the helper, its remote interface holding only
// `selector`, with the argument kinds `kinds`.
std::shared_ptr<xpc::Connection> helperConnection(Service service, const std::string& selector,
                                                  const std::vector<xpc::ValueKind>& kinds) {
    auto connection = xpc::Connection::machService(serviceName(service));
    connection->setRemoteInterface(xpc::Interface().add(selector, kinds));
    connection->setCodeSigningRequirement(helperRequirement());
    return connection;
}

// Sends the call on `connection` (resumed) and answers `completion` with its reply or its failure.
void send(const std::shared_ptr<xpc::Connection>& connection, const std::string& selector,
          std::vector<xpc::Value> arguments, const std::shared_ptr<OnceCompletion>& completion) {
    const auto proxy = connection->remoteObjectProxy([completion](const xpc::ConnectionError& error) {
        // An invalidated connection never reached a helper signed as the helper.
        const auto reason = error.code == xpc::ConnectionError::Code::interrupted
                                ? CallFailure::Reason::interrupted
                                : CallFailure::Reason::unreachable;
        (*completion)(failure(reason, error));
    });
    proxy.call(selector, std::move(arguments), [completion](xpc::Value value) { (*completion)(std::move(value)); });
}

} // namespace

void callHelper(Service service, const std::string& selector, std::vector<xpc::Value> arguments,
                double timeout, CallReply reply) {
    const auto kinds = argumentKinds(selector);
    if (!kinds) {
        reply(failure(CallFailure::Reason::unreachable));
        return;
    }
    auto connection = helperConnection(service, selector, *kinds);
    auto completion = std::make_shared<OnceCompletion>([connection](bool) { connection->invalidate(); },
                                                       std::move(reply));
    // The handlers hold the completion weakly: the reply and the time-out keep it alive, and the connection
    // keeps no cycle through it.
    std::weak_ptr<OnceCompletion> handlers = completion;
    connection->setInterruptionHandler([handlers] {
        if (const auto once = handlers.lock()) {
            (*once)(failure(CallFailure::Reason::interrupted));
        }
    });
    connection->setInvalidationHandler([handlers] {
        if (const auto once = handlers.lock()) {
            (*once)(failure(CallFailure::Reason::unreachable));
        }
    });
    connection->resume();
    send(connection, selector, std::move(arguments), completion);
    dispatch::Queue::global(dispatch::Priority::utility).asyncAfter(timeout, [completion] {
        (*completion)(failure(CallFailure::Reason::timedOut));
    });
}

struct KeptHelperCall::Shared {
    Shared(Service service, std::string selector, WhenConnectionFails whenConnectionFails,
           ReplyHandling replyHandling)
        : service(service), selector(std::move(selector)), kinds(argumentKinds(this->selector)),
          sendsAgain(whenConnectionFails == WhenConnectionFails::sendAgain),
          repliesOnArrival(replyHandling == ReplyHandling::onArrival) {}

    const Service service;
    const std::string selector;
    const std::optional<std::vector<xpc::ValueKind>> kinds;
    const bool sendsAgain;
    const bool repliesOnArrival;
    std::mutex mutex;
    std::shared_ptr<xpc::Connection> connection; // behind mutex; none until the next call makes one
    // Calls not yet answered, by number: their deadline on the queues' clock. One watch at a time times them
    // out, rather than a timer of every call that would wake a thread long after its call was answered.
    std::map<std::uint64_t, std::pair<double, std::shared_ptr<OnceCompletion>>> unanswered; // behind mutex
    std::uint64_t nextCall = 0;                                                              // behind mutex
    bool watching = false;                                                                   // behind mutex
    // Whether the helper has answered a call of this one: then a connection that fails is a helper restarting.
    std::atomic<bool> helperAnswered{false};

    // The kept connection, made when there is none. One the helper closed (it restarted, or its socket was
    // replaced) or that ended is let go of at once, so that the next call connects, and checks the helper, anew.
    std::shared_ptr<xpc::Connection> current(const std::shared_ptr<Shared>& self) {
        std::lock_guard lock(mutex);
        if (!connection) {
            connection = helperConnection(service, selector, *kinds);
            std::weak_ptr<Shared> weak = self;
            std::weak_ptr<xpc::Connection> made = connection;
            const auto dropMade = [weak, made] {
                if (const auto owner = weak.lock()) {
                    owner->drop(made.lock());
                }
            };
            connection->setInterruptionHandler(dropMade);
            connection->setInvalidationHandler(dropMade);
            if (repliesOnArrival) {
                connection->handleRepliesOnArrival();
            }
            connection->resume();
        }
        return connection;
    }

    // Sends the call on the kept connection. A connection that fails it (closed, refused, or broken: the helper was
    // restarting) is dropped; when this one sends again, the call is sent again on a new one after a short pause
    // before the deadline, until it is answered or its deadline passes (the kept calls are queries, which may be
    // asked twice).
    // The connection a call was last sent on; behind the owner's mutex.
    using LastUsed = std::shared_ptr<std::weak_ptr<xpc::Connection>>;

    static void attempt(const std::shared_ptr<Shared>& self, std::vector<xpc::Value> arguments, double deadline,
                        const std::shared_ptr<OnceCompletion>& completion, const LastUsed& lastUsed) {
        if (completion->isFinished()) {
            return;
        }
        const auto connection = self->current(self);
        {
            std::lock_guard lock(self->mutex);
            *lastUsed = connection;
        }
        std::weak_ptr<Shared> weak = self;
        std::weak_ptr<xpc::Connection> used = connection;
        const auto proxy = connection->remoteObjectProxy(
            [weak, used, arguments, deadline, completion, lastUsed](const xpc::ConnectionError& error) {
                const auto owner = weak.lock();
                if (owner) {
                    owner->drop(used.lock());
                }
                // A helper that never answered is missing rather than restarting: that fails at once.
                if (owner && owner->sendsAgain && owner->helperAnswered &&
                    dispatch::uptimeNow() + keptCallRetryPause < deadline) {
                    std::weak_ptr<Shared> later = owner;
                    dispatch::Queue::global(dispatch::Priority::utility)
                        .asyncAfter(keptCallRetryPause, [later, arguments, deadline, completion, lastUsed] {
                            if (const auto again = later.lock()) {
                                attempt(again, arguments, deadline, completion, lastUsed);
                            }
                        });
                    return;
                }
                const auto reason = error.code == xpc::ConnectionError::Code::interrupted
                                        ? CallFailure::Reason::interrupted
                                        : CallFailure::Reason::unreachable;
                (*completion)(failure(reason, error));
            });
        proxy.call(self->selector, std::move(arguments), [weak, completion](xpc::Value value) {
            if (const auto owner = weak.lock()) {
                owner->helperAnswered = true;
            }
            (*completion)(std::move(value));
        });
    }

    // Counts the call as unanswered until `answered` is called with its number, and watches its deadline.
    std::uint64_t await(const std::shared_ptr<Shared>& self, double timeout,
                        const std::shared_ptr<OnceCompletion>& completion) {
        std::lock_guard lock(mutex);
        const auto number = nextCall++;
        unanswered.emplace(number, std::make_pair(dispatch::uptimeNow() + timeout, completion));
        if (!watching) {
            watching = true;
            watch(self, timeout);
        }
        return number;
    }

    void answered(std::uint64_t number) {
        std::lock_guard lock(mutex);
        unanswered.erase(number);
    }

    // Times out the calls past their deadline `after` seconds from now, and watches on while any is left.
    static void watch(const std::shared_ptr<Shared>& self, double after) {
        std::weak_ptr<Shared> weak = self;
        dispatch::Queue::global(dispatch::Priority::utility).asyncAfter(after, [weak] {
            const auto owner = weak.lock();
            if (!owner) {
                return;
            }
            std::vector<std::shared_ptr<OnceCompletion>> late;
            {
                std::lock_guard lock(owner->mutex);
                const double now = dispatch::uptimeNow();
                std::optional<double> next;
                for (auto call = owner->unanswered.begin(); call != owner->unanswered.end();) {
                    if (call->second.first <= now) {
                        late.push_back(std::move(call->second.second));
                        call = owner->unanswered.erase(call);
                        continue;
                    }
                    next = std::min(next.value_or(call->second.first), call->second.first);
                    ++call;
                }
                owner->watching = next.has_value();
                if (next) {
                    watch(owner, *next - now);
                }
            }
            for (const auto& completion : late) {
                (*completion)(failure(CallFailure::Reason::timedOut));
            }
        });
    }

    // Lets go of `used` (and ends it) when it is still the kept connection.
    void drop(const std::shared_ptr<xpc::Connection>& used) {
        {
            std::lock_guard lock(mutex);
            if (!used || connection != used) {
                return;
            }
            connection.reset();
        }
        used->invalidate();
    }
};

KeptHelperCall::KeptHelperCall(Service service, std::string selector, WhenConnectionFails whenConnectionFails,
                               ReplyHandling replyHandling)
    : shared(std::make_shared<Shared>(service, std::move(selector), whenConnectionFails, replyHandling)) {}

KeptHelperCall::~KeptHelperCall() {
    std::shared_ptr<xpc::Connection> connection;
    {
        std::lock_guard lock(shared->mutex);
        connection = std::move(shared->connection);
    }
    if (connection) {
        connection->invalidate();
    }
}

void KeptHelperCall::call(std::vector<xpc::Value> arguments, double timeout, CallReply reply) {
    if (!shared->kinds) {
        reply(failure(CallFailure::Reason::unreachable));
        return;
    }
    // A call that fails ends the connection it was last sent on: the next one starts afresh, and so checks the
    // helper again; a connection that did not answer within the time-out is not kept either.
    std::weak_ptr<Shared> weak = shared;
    auto number = std::make_shared<std::uint64_t>(0);
    auto lastUsed = std::make_shared<std::weak_ptr<xpc::Connection>>();
    auto completion = std::make_shared<OnceCompletion>(
        [weak, number, lastUsed](bool failed) {
            const auto owner = weak.lock();
            if (!owner) {
                return;
            }
            owner->answered(*number);
            if (failed) {
                std::shared_ptr<xpc::Connection> used;
                {
                    std::lock_guard lock(owner->mutex);
                    used = lastUsed->lock();
                }
                owner->drop(used);
            }
        },
        std::move(reply));
    *number = shared->await(shared, timeout, completion);
    Shared::attempt(shared, std::move(arguments), dispatch::uptimeNow() + timeout, completion, lastUsed);
}

} // namespace halvern::trafficbridge
