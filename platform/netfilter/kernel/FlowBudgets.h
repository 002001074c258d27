#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace halvern::netfilter::kernel {

// The room each direction's flows and each user's outbound flows have in the judge's table, and whether the
// kernel may let connections through on its own meanwhile. Flows are counted as they enter and leave the table;
// the kernel's allows stop this far (a reserve) below the outbound budget, or a user's, so that what it lets
// through meanwhile finds room, and come back only once the flows are well below it again (twice the reserve),
// so that a table at its edge does not turn them on and off at every flow. Used by one thread.
class FlowBudgets {
public:
    struct Limits {
        std::size_t outboundFlows = 0;
        std::size_t inboundFlows = 0;
        std::size_t decisionReserve = 0;
        std::size_t userFlows = 0;
        std::size_t userDecisionReserve = 0;
    };
    explicit FlowBudgets(const Limits& limits) : limits(limits) {}

    // Whether a flow of that direction (`user`: whose outbound flows it would count among) has no room; `decided`:
    // one the kernel let through already, which has the reserve too.
    bool full(bool inbound, bool decided, std::uint32_t user) const;

    // What a flow's entry brought near its budget: the kernel's allows are to be forgotten.
    struct Nearing {
        bool user = false;  // its user, whose processes the kernel has allowed since the last forgetting
        bool table = false; // the outbound flows
    };
    Nearing added(bool inbound, std::uint32_t user);
    void removed(bool inbound, std::uint32_t user);

    // Whether the kernel may let the user's processes' connections through on its own.
    bool kernelMayAllow(std::uint32_t user) const { return kernelDecides && !usersNearBudget.contains(user); }
    // The kernel lets the user's processes through on its own, from now on.
    void allowedInKernel(std::uint32_t user) { usersDecidedFor.insert(user); }
    // The kernel has forgotten every allow.
    void allowsForgotten() { usersDecidedFor.clear(); }

    std::size_t flows(bool inbound) const { return inbound ? inboundCount : outboundCount; }
    std::size_t flowsOf(std::uint32_t user) const;
    // Every flow has left the table at once. What the kernel was let decide stays as it was.
    void clear();

private:
    const Limits limits;
    std::size_t outboundCount = 0;
    std::size_t inboundCount = 0;
    std::unordered_map<std::uint32_t, std::size_t> flowsByUser; // outbound flows per user
    bool kernelDecides = true; // in-kernel allows are wanted (the outbound budget has room)
    std::unordered_set<std::uint32_t> usersNearBudget;  // no in-kernel allows for their processes
    std::unordered_set<std::uint32_t> usersDecidedFor;  // whose processes the kernel may allow on its own
};

} // namespace halvern::netfilter::kernel
