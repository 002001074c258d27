#include "platform/netfilter/kernel/FlowBudgets.h"

#include <gtest/gtest.h>
#include <string>

namespace halvern::netfilter::kernel {
namespace {

constexpr std::uint32_t person = 1000;
constexpr std::uint32_t other = 1001;

FlowBudgets::Limits limits() {
    FlowBudgets::Limits limits;
    limits.outboundFlows = 12;
    limits.inboundFlows = 2;
    limits.decisionReserve = 2;
    limits.userFlows = 6;
    limits.userDecisionReserve = 1;
    return limits;
}

// Each direction and each user is full at its budget; a flow the kernel let through already has the reserve too.
TEST(FlowBudgets, EachDirectionAndUserIsFullAtItsBudgetAndTheKernelsFlowsHaveTheReserve) {
    struct Case {
        std::string name;
        std::size_t personsFlows;
        std::size_t othersFlows;
        std::size_t inbound;
        bool decided;
        bool outboundFull; // for the person
        bool inboundFull;
    };
    const Case cases[] = {
        {"empty", 0, 0, 0, false, false, false},
        {"the person below its budget", 5, 0, 1, false, false, false},
        {"the person at its budget", 6, 0, 2, false, true, true},
        {"the person at its budget, the kernel's flow", 6, 0, 2, true, false, true},
        {"the person past the reserve", 7, 0, 0, true, true, false},
        {"the table at its budget", 5, 7, 0, false, true, false},
        {"the table at its budget, the kernel's flow", 5, 8, 0, true, false, false},
        {"the table past the reserve", 5, 9, 0, true, true, false},
    };
    for (const Case& c : cases) {
        FlowBudgets budgets(limits());
        for (std::size_t index = 0; index < c.personsFlows; ++index) {
            budgets.added(false, person);
        }
        for (std::size_t index = 0; index < c.othersFlows; ++index) {
            budgets.added(false, other + static_cast<std::uint32_t>(index % 2));
        }
        for (std::size_t index = 0; index < c.inbound; ++index) {
            budgets.added(true, person);
        }
        EXPECT_EQ(budgets.full(false, c.decided, person), c.outboundFull) << c.name;
        EXPECT_EQ(budgets.full(true, c.decided, person), c.inboundFull) << c.name;
        EXPECT_EQ(budgets.flows(false), c.personsFlows + c.othersFlows) << c.name;
        EXPECT_EQ(budgets.flows(true), c.inbound) << c.name;
        EXPECT_EQ(budgets.flowsOf(person), c.personsFlows) << c.name << ": inbound flows count for no user";
    }
}

// A user comes near its budget a reserve below it, and leaves it only twice the reserve below: its nearing asks
// for the kernel's allows to be forgotten only when the kernel had allowed its processes.
TEST(FlowBudgets, AUserNearItsBudgetStaysSoUntilWellBelowItAndItsNearingForgetsOnlyItsAllows) {
    FlowBudgets budgets(limits());
    for (int flow = 0; flow < 4; ++flow) {
        EXPECT_FALSE(budgets.added(false, person).user) << flow;
    }
    EXPECT_TRUE(budgets.kernelMayAllow(person));
    budgets.allowedInKernel(person);
    EXPECT_TRUE(budgets.added(false, person).user) << "the fifth flow: a reserve below its budget";
    EXPECT_FALSE(budgets.kernelMayAllow(person));
    EXPECT_TRUE(budgets.kernelMayAllow(other)) << "another user";
    EXPECT_FALSE(budgets.added(false, person).user) << "near already";

    budgets.removed(false, person); // 5: near still
    budgets.removed(false, person); // 4
    EXPECT_FALSE(budgets.kernelMayAllow(person));
    budgets.removed(false, person); // 3: below twice the reserve under its budget
    EXPECT_TRUE(budgets.kernelMayAllow(person));

    budgets.allowsForgotten();
    budgets.added(false, person);
    EXPECT_FALSE(budgets.added(false, person).user) << "near again, the kernel allowing none of its processes";
    EXPECT_FALSE(budgets.kernelMayAllow(person));

    for (int flow = 0; flow < 5; ++flow) {
        budgets.removed(false, person);
    }
    EXPECT_EQ(budgets.flowsOf(person), 0u);
    budgets.removed(false, person);
    EXPECT_EQ(budgets.flowsOf(person), 0u) << "never below none";
}

// The kernel lets nothing through on its own from a reserve below the outbound budget until the outbound flows
// are twice the reserve below it; inbound flows take nothing from that room.
TEST(FlowBudgets, TheKernelAllowsNothingNearTheOutboundBudgetUntilTheTableIsWellBelowIt) {
    FlowBudgets budgets(limits());
    for (std::uint32_t user = 0; user < 9; ++user) {
        EXPECT_FALSE(budgets.added(false, user).table) << user;
        EXPECT_FALSE(budgets.added(true, user).table) << user;
    }
    EXPECT_TRUE(budgets.added(false, 9).table) << "the tenth outbound flow: a reserve below the budget";
    EXPECT_FALSE(budgets.kernelMayAllow(100));
    EXPECT_FALSE(budgets.added(false, 10).table) << "once";

    budgets.removed(false, 10); // 10
    budgets.removed(false, 9);  // 9
    budgets.removed(true, 0);
    EXPECT_FALSE(budgets.kernelMayAllow(100));
    budgets.removed(false, 8); // 8
    EXPECT_FALSE(budgets.kernelMayAllow(100));
    budgets.removed(false, 7); // 7: below twice the reserve under the budget
    EXPECT_TRUE(budgets.kernelMayAllow(100));
    EXPECT_EQ(budgets.flows(false), 7u);
    EXPECT_EQ(budgets.flows(true), 8u);
}

} // namespace
} // namespace halvern::netfilter::kernel
