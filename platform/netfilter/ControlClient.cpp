/*
 * A driver's client for the filter's control service: one shared connection is made on first use
 * and reused by every call until a call fails. Each call sends the op as the selector and the JSON
 * body as one data argument, then blocks for up to the time-out. Whichever comes first (the reply,
 * a connection error or the time-out) decides the answer. The typed methods encode a message, send
 * it, and decode the reply, yielding nothing at any failed step.
 */
#include "platform/netfilter/ControlClient.h"

#include "platform/xpc/Connection.h"

#include <chrono>
#include <future>

namespace halvern::netfilter::control {

// Seconds each send waits for its reply.
ControlClient::ControlClient(double timeoutSeconds) : timeout(timeoutSeconds) {}

// Invalidated under the lock; a send still running holds its own shared pointer to the connection.
ControlClient::~ControlClient() {
    std::lock_guard lock(mutex);
    if (current) {
        current->invalidate();
    }
}

// Made and resumed on first use or after a failed call reset it; the returned copy keeps the
// connection alive even if another thread resets `current`.
std::shared_ptr<xpc::Connection> ControlClient::connection() {
    std::lock_guard lock(mutex);
    if (!current) {
        current = xpc::Connection::machService(serviceName);
        current->resume();
    }
    return current;
}

std::optional<std::string> ControlClient::send(std::string_view op, const std::string& body) {
    const auto link = connection();
    // Shared with the callbacks, which may still run after this call has timed out and returned.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    // The error handler, the reply handler and the time-out below can each call finish; only the
    // first sets the value, as a second set_value on a promise throws.
    auto once = std::make_shared<std::once_flag>();
    auto finish = [answer, once](std::optional<std::string> value) {
        std::call_once(*once, [&] { answer->set_value(std::move(value)); });
    };
    const auto proxy =
        link->remoteObjectProxy([finish](const xpc::ConnectionError&) { finish(std::nullopt); });
    proxy.call(std::string(op), {xpc::Value::data(xpc::Data(body.begin(), body.end()))},
               [finish](xpc::Value value) {
                   // A reply that is not a data value answers nothing.
                   const auto* data = value.asData();
                   if (data == nullptr) {
                       finish(std::nullopt);
                       return;
                   }
                   finish(std::string(data->begin(), data->end()));
               });
    // On time-out the call answers itself with nothing, so the get below cannot block; a reply
    // arriving later is dropped by call_once.
    if (future.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready) {
        finish(std::nullopt);
    }
    auto result = future.get();
    if (!result) {
        // A connection that failed is not used again; the next call connects anew.
        std::lock_guard lock(mutex);
        // Reset only if no other thread has already replaced it, so a fresh connection is not torn
        // down.
        if (current == link) {
            current->invalidate();
            current.reset();
        }
    }
    return result;
}

std::optional<VerdictReply> ControlClient::newFlow(const NewFlowMessage& message) {
    const auto body = encode(message);
    // A message that cannot be encoded is never sent.
    if (!body) {
        return std::nullopt;
    }
    const auto reply = send(newFlowOp, *body);
    return reply ? decodeVerdictReply(*reply) : std::nullopt;
}

bool ControlClient::report(const ReportMessage& message) {
    const auto body = encode(message);
    if (!body) {
        return false;
    }
    const auto reply = send(reportOp, *body);
    // True only when a reply came and its "ok" member reads true.
    return reply && decodeOkReply(*reply);
}

std::optional<EventsReply> ControlClient::events() {
    const auto reply = send(eventsOp, encodeEventsRequest());
    return reply ? decodeEventsReply(*reply) : std::nullopt;
}

std::optional<StateReply> ControlClient::state() {
    const auto reply = send(stateOp, encodeStateRequest());
    return reply ? decodeStateReply(*reply) : std::nullopt;
}

} // namespace halvern::netfilter::control
