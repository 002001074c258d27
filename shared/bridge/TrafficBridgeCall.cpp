#include "shared/bridge/TrafficBridgeCall.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>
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
    Shared(Service service, std::string selector)
        : service(service), selector(std::move(selector)), kinds(argumentKinds(this->selector)) {}

    const Service service;
    const std::string selector;
    const std::optional<std::vector<xpc::ValueKind>> kinds;
    std::mutex mutex;
    std::shared_ptr<xpc::Connection> connection; // behind mutex; none until the next call makes one
    // Calls not yet answered, by number: their deadline on the queues' clock. One watch at a time times them
    // out, rather than a timer of every call that would wake a thread long after its call was answered.
    std::map<std::uint64_t, std::pair<double, std::shared_ptr<OnceCompletion>>> unanswered; // behind mutex
    std::uint64_t nextCall = 0;                                                              // behind mutex
    bool watching = false;                                                                   // behind mutex

    // The kept connection, made when there is none.
    std::shared_ptr<xpc::Connection> current(const std::shared_ptr<Shared>& self) {
        std::lock_guard lock(mutex);
        if (!connection) {
            connection = helperConnection(service, selector, *kinds);
            std::weak_ptr<Shared> weak = self;
            std::weak_ptr<xpc::Connection> made = connection;
            connection->setInvalidationHandler([weak, made] {
                if (const auto owner = weak.lock()) {
                    owner->drop(made.lock());
                }
            });
            connection->resume();
        }
        return connection;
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

KeptHelperCall::KeptHelperCall(Service service, std::string selector)
    : shared(std::make_shared<Shared>(service, std::move(selector))) {}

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
    const auto connection = shared->current(shared);
    // A call that fails ends the connection: the next one starts afresh, and so checks the helper again.
    std::weak_ptr<Shared> weak = shared;
    std::weak_ptr<xpc::Connection> used = connection;
    auto number = std::make_shared<std::uint64_t>(0);
    auto completion = std::make_shared<OnceCompletion>(
        [weak, used, number](bool failed) {
            const auto owner = weak.lock();
            if (!owner) {
                return;
            }
            owner->answered(*number);
            if (failed) {
                owner->drop(used.lock());
            }
        },
        std::move(reply));
    *number = shared->await(shared, timeout, completion);
    send(connection, shared->selector, std::move(arguments), completion);
}

} // namespace halvern::trafficbridge
