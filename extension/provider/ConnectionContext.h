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

// What a flow itself tells of its connection, whatever the history policy: worked out before the provider's
// state is entered, so that the state is held no longer than its tables need.
struct ConnectionFacts {
    std::optional<std::string> hostname; // normalised
    TrafficNetworkScope scope = TrafficNetworkScope::unknown;
    std::optional<std::uint32_t> processID;
    std::optional<std::uint32_t> processGeneration;
    std::optional<std::uint32_t> ownerProcessID;
    std::optional<std::uint32_t> ownerProcessGeneration;
};
ConnectionFacts connectionFacts(const netfilter::Flow& flow);

// What a flow's connection was, under the history policy in force, at `now` (seconds since 1970).
TrafficConnectionContext connectionContext(const ConnectionFacts& facts, const TrafficHistoryPolicy& policy,
                                           double now);
TrafficConnectionContext connectionContext(const netfilter::Flow& flow, const TrafficHistoryPolicy& policy,
                                           double now);

} // namespace halvern
