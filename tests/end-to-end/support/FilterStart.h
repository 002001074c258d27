#pragma once

#include "platform/netfilter/ControlClient.h"

// The extension's filter as a driver sees it start.
namespace halvern::testing {

// Whether the filter judges a new flow at once: it holds every new flow until the rule read of its start has
// ended. The flow it asks about (one without a token, toward a documentation address) is closed again.
inline bool judgesNewFlowsAtOnce(netfilter::control::ControlClient& control) {
    netfilter::control::NewFlowMessage probe;
    probe.flow = Uuid::random();
    probe.remoteAddress = "192.0.2.1";
    probe.remotePort = 443;
    const auto reply = control.newFlow(probe);
    control.report({probe.flow, netfilter::ReportEvent::flowClosed, 0, 0});
    return reply && reply->verdict != netfilter::NewFlowVerdict::Kind::pause;
}

} // namespace halvern::testing
