#pragma once

#include "platform/netfilter/ControlMessages.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::xpc {
class Connection;
}

namespace halvern::netfilter::control {

// A driver's end of the control socket. Calls wait for their reply up to the time-out; a call that gets
// none answers nothing. Safe to use from several threads.
class ControlClient {
public:
    explicit ControlClient(double timeoutSeconds = 5.0);
    ~ControlClient();

    // The reply's JSON text to one message.
    std::optional<std::string> send(std::string_view op, const std::string& body);

    std::optional<VerdictReply> newFlow(const NewFlowMessage& message);
    bool report(const ReportMessage& message);
    std::optional<EventsReply> events();
    std::optional<StateReply> state();

private:
    std::shared_ptr<xpc::Connection> connection();

    const double timeout;
    std::mutex mutex;
    std::shared_ptr<xpc::Connection> current; // behind mutex; replaced once it has failed
};

} // namespace halvern::netfilter::control
