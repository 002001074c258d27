#pragma once

#include "platform/xpc/Connection.h"
#include "shared/bridge/TrafficBridgeContract.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvern::trafficbridge {

// Why a call ended without the helper's reply.
struct CallFailure {
    enum class Reason {
        // The helper was never reached: missing, or not signed as the helper.
        unreachable,
        // The connection broke after it was made.
        interrupted,
        // No reply within the call's time-out.
        timedOut,
    };
    Reason reason = Reason::unreachable;
    // The connection's own error, when its remote proxy reported one.
    std::optional<xpc::ConnectionError> connectionError;
};

using CallOutcome = std::variant<xpc::Value, CallFailure>;
using CallReply = std::function<void(CallOutcome outcome)>;

// Calls one selector of the helper as one self-contained exchange: a fresh connection to the service whose
// peer must be signed as the helper, one request, then the connection is invalidated. `reply` is called
// exactly once within `timeout` seconds (the helper's reply, or why none came), on an arbitrary thread,
// possibly after this function has returned, never while a lock of the call is held. The connection's
// remote interface holds only this selector, with the argument kinds the helper declares for it; a selector
// the helper does not declare fails as unreachable, and one the service does not answer gets no reply.
void callHelper(Service service, const std::string& selector, std::vector<xpc::Value> arguments,
                double timeout, CallReply reply);

// Seconds between the sendings of a kept call whose connection failed it.
inline constexpr double keptCallRetryPause = 0.2;

// What a kept call does when its connection is closed, refused or broken before the reply.
enum class WhenConnectionFails {
    // Answers with the failure: for a caller that asks again soon anyway (the extension's rule poll), whose next
    // call connects anew.
    fail,
    // Once the helper has answered, sends the call again on a new connection every keptCallRetryPause seconds while
    // its time-out lasts, so that a helper that restarts meanwhile answers it (a helper never reached fails the call
    // at once): for a caller that asks seldom and shows a failure (the app's traffic refresh).
    sendAgain,
};

// Where a kept call's replies are handled.
enum class ReplyHandling {
    // On a thread woken for it: for a reply handler that may take a while or wait.
    queued,
    // On the thread that read the reply, when the connection is free: for a short handler that never waits,
    // answered several times a second (the extension's rule poll), so that no thread is woken for it.
    onArrival,
};

// Calls one selector of the helper, a query that may be asked twice, again and again over one kept connection,
// so that a caller that asks often (the extension's rule poll, the app's usage refresh) is not checked anew, nor
// checks the helper anew, on every call. The connection is made, and the helper checked, at the first call; a
// helper that goes away (closes the connection: it restarted, or its socket was replaced), a failed call or a
// time-out ends it, and the next call makes a new one. A call whose connection fails is answered as
// `whenConnectionFails` says. Each call is answered as callHelper's is, a failure by the last sending's. The
// connection's remote interface holds only this selector; a selector the helper does not declare fails as
// unreachable. May be used from any thread.
class KeptHelperCall {
public:
    KeptHelperCall(Service service, std::string selector,
                   WhenConnectionFails whenConnectionFails = WhenConnectionFails::fail,
                   ReplyHandling replyHandling = ReplyHandling::queued);
    ~KeptHelperCall();
    KeptHelperCall(const KeptHelperCall&) = delete;
    KeptHelperCall& operator=(const KeptHelperCall&) = delete;

    void call(std::vector<xpc::Value> arguments, double timeout, CallReply reply);

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};

} // namespace halvern::trafficbridge
