#pragma once

#include "platform/netfilter/Flow.h"
#include "shared/records/TrafficConnectionContext.h"
#include "shared/records/TrafficHistoryPolicy.h"

#include <optional>
#include <string>

namespace halvern {

// Where a remote end lies, from its numeric address, with the host name as fallback.
TrafficNetworkScope networkScope(const std::optional<std::string>& hostname,
                                 const std::optional<std::string>& address);

// What a flow's connection was, under the history policy in force, at `now` (seconds since 1970).
TrafficConnectionContext connectionContext(const netfilter::Flow& flow, const TrafficHistoryPolicy& policy,
                                           double now);

} // namespace halvern
