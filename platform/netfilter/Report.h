#pragma once

#include "platform/netfilter/Flow.h"

#include <cstdint>

namespace halvern::netfilter {

// What a report tells; statistics and flow-closed reports carry the flow's cumulative byte counts.
enum class ReportEvent { newFlow = 1, dataDecision = 2, flowClosed = 3, statistics = 4 };

struct Report {
    FlowRef flow; // may be null
    ReportEvent event = ReportEvent::statistics;
    std::int64_t bytesInboundCount = 0;
    std::int64_t bytesOutboundCount = 0;
};

} // namespace halvern::netfilter
