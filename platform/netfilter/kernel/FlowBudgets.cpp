#include "platform/netfilter/kernel/FlowBudgets.h"

#include <algorithm>

namespace halvern::netfilter::kernel {
namespace {

// A size less a reserve, not below 0.
std::size_t less(std::size_t size, std::size_t reserve) {
    return size > reserve ? size - reserve : 0;
}

} // namespace

bool FlowBudgets::full(bool inbound, bool decided, std::uint32_t user) const {
    if (inbound) {
        return inboundCount >= limits.inboundFlows;
    }
    return outboundCount >= limits.outboundFlows + (decided ? limits.decisionReserve : 0) ||
           flowsOf(user) >= limits.userFlows + (decided ? limits.userDecisionReserve : 0);
}

std::size_t FlowBudgets::flowsOf(std::uint32_t user) const {
    const auto found = flowsByUser.find(user);
    return found == flowsByUser.end() ? 0 : found->second;
}

FlowBudgets::Nearing FlowBudgets::added(bool inbound, std::uint32_t user) {
    Nearing nearing;
    ++(inbound ? inboundCount : outboundCount);
    if (!inbound) {
        const std::size_t count = ++flowsByUser[user];
        nearing.user = count >= less(limits.userFlows, limits.userDecisionReserve) &&
                       usersNearBudget.insert(user).second && usersDecidedFor.contains(user);
    }
    if (kernelDecides && outboundCount >= less(limits.outboundFlows, limits.decisionReserve)) {
        // Near the outbound budget the kernel lets nothing through on its own: every new flow comes to the judge,
        // where it is refused once there is no room to track it.
        kernelDecides = false;
        nearing.table = true;
    }
    return nearing;
}

void FlowBudgets::removed(bool inbound, std::uint32_t user) {
    --(inbound ? inboundCount : outboundCount);
    if (!inbound) {
        std::size_t& count = flowsByUser[user];
        count -= std::min<std::size_t>(count, 1);
        if (count < less(limits.userFlows, 2 * limits.userDecisionReserve)) {
            usersNearBudget.erase(user);
        }
        if (count == 0) {
            flowsByUser.erase(user);
        }
    }
    if (!kernelDecides && outboundCount < less(limits.outboundFlows, 2 * limits.decisionReserve)) {
        kernelDecides = true;
    }
}

void FlowBudgets::clear() {
    outboundCount = 0;
    inboundCount = 0;
    flowsByUser.clear();
    usersNearBudget.clear();
}

} // namespace halvern::netfilter::kernel
