#pragma once

#include "platform/netfilter/Flow.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvern::netfilter {

// What the system does with a flow that a filter rule matches.
enum class FilterAction { invalid = 0, allow = 1, drop = 2, remediate = 3, filterData = 4 };

enum class NetworkRuleProtocol { any = 0, tcp = 1, udp = 2 };

// Which flows a rule matches. An absent network matches every address; otherwise the first `prefix` bits of
// the flow's address must equal those of the network's address.
struct NetworkRule {
    std::optional<HostEndpoint> remoteNetwork;
    std::uint32_t remotePrefix = 0;
    std::optional<HostEndpoint> localNetwork;
    std::uint32_t localPrefix = 0;
    NetworkRuleProtocol protocol = NetworkRuleProtocol::any;
    TrafficDirection direction = TrafficDirection::any;

    bool matches(const Flow& flow) const;
};

struct FilterRule {
    NetworkRule networkRule;
    FilterAction action = FilterAction::filterData;
};

// The rules a filter applies: the first rule that matches a flow decides; the default action decides the
// flows no rule matches.
struct FilterSettings {
    std::vector<FilterRule> rules;
    FilterAction defaultAction = FilterAction::allow;

    // What the system does with the flow under these settings.
    FilterAction actionFor(const Flow& flow) const;
};

} // namespace halvern::netfilter
