#include "platform/netfilter/kernel/FlowBindings.h"

#include "platform/netfilter/kernel/tests/RecordingSenders.h"
#include "platform/netfilter/kernel/tests/TestFlows.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <utility>
#include <vector>

namespace halvern::netfilter::kernel {
namespace {

FlowKey flow(std::uint16_t remotePort, bool inbound = false) {
    return testFlow(IPPROTO_UDP, 40000, remotePort, inbound);
}

struct Bindings {
    RecordingSenders kernel;
    AwaitedSockets awaited{&kernel};
    FlowBindings bindings{&kernel, awaited};
};

// A bound flow is filed under its socket, which the kernel is asked of, until it ends; then its entry is sealed,
// and released only once two passes have begun since.
TEST(FlowBindings, AFlowIsFiledUnderItsAwaitedSocketWhileBoundAndReleasedTwoPassesAfterItsSealing) {
    Bindings world;
    FlowBindings& bindings = world.bindings;
    ASSERT_TRUE(bindings.bind(flow(53), 7));
    ASSERT_TRUE(bindings.bind(flow(123), 7));
    EXPECT_EQ(bindings.ofSocket(7).size(), 2u);
    EXPECT_TRUE(world.kernel.awaited(7));
    EXPECT_EQ(world.kernel.entryOf(flow(53).tuple), "bound to 7");

    bindings.passBegun();
    bindings.unbind(flow(53), 7, std::nullopt);
    EXPECT_EQ(bindings.ofSocket(7), std::vector<FlowKey>{flow(123)});
    EXPECT_TRUE(world.kernel.awaited(7)) << "another flow is bound to it";
    EXPECT_EQ(world.kernel.entryOf(flow(53).tuple), "sealed");
    for (int pass = 1; pass <= 2; ++pass) {
        EXPECT_FALSE(bindings.releaseDue()) << pass << " passes begun since its sealing";
        bindings.passBegun();
    }
    ASSERT_TRUE(bindings.releaseDue());
    const FlowTuple due = bindings.takeDue();
    EXPECT_EQ(due, flow(53).tuple);
    bindings.release(due);
    EXPECT_EQ(world.kernel.entryOf(flow(53).tuple), "");
    EXPECT_FALSE(bindings.hasSealed());

    bindings.unbind(flow(123), 7, std::nullopt);
    EXPECT_FALSE(world.kernel.awaited(7));
    EXPECT_TRUE(bindings.ofSocket(7).empty());
}

// Of a flow and its twin (the other direction on the same addresses and ports, both bound), the one that ends
// leaves the kernel's entry to the other's socket: nothing is sealed.
TEST(FlowBindings, AFlowWhoseTwinIsBoundLeavesTheEntryToTheTwinsSocket) {
    Bindings world;
    ASSERT_TRUE(world.bindings.bind(flow(53), 7));
    ASSERT_TRUE(world.bindings.bind(flow(53, true), 8));
    world.bindings.unbind(flow(53), 7, 8);
    EXPECT_EQ(world.kernel.entryOf(flow(53).tuple), "bound to 8");
    EXPECT_FALSE(world.bindings.hasSealed());
    EXPECT_FALSE(world.kernel.awaited(7));
    EXPECT_TRUE(world.kernel.awaited(8));
}

// A binding the kernel refuses leaves nothing filed or awaited.
TEST(FlowBindings, ABindingTheKernelRefusesLeavesNothingBehind) {
    Bindings world;
    world.kernel.refusesBinding = true;
    EXPECT_FALSE(world.bindings.bind(flow(53), 7));
    EXPECT_TRUE(world.bindings.ofSocket(7).empty());
    EXPECT_FALSE(world.kernel.awaited(7));
}

// A closed socket's flows are each to be ended, with that socket, in the slices to come, beside one filed alone.
TEST(FlowBindings, EachFlowOfAClosedSocketIsToBeEndedOnce) {
    Bindings world;
    FlowBindings& bindings = world.bindings;
    bindings.bind(flow(53), 7);
    bindings.bind(flow(123), 7);
    bindings.bind(flow(80), 9);
    bindings.endLater(9, flow(80));
    bindings.socketClosed(7);
    std::vector<std::pair<std::uint64_t, std::uint16_t>> ended;
    while (bindings.hasClosing()) {
        const auto [cookie, key] = *bindings.nextClosing();
        ended.emplace_back(cookie, key.tuple.remotePort);
    }
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::pair<std::uint64_t, std::uint16_t>>{{7, 53}, {7, 123}, {9, 80}}));
    EXPECT_EQ(bindings.nextClosing(), std::nullopt);
    EXPECT_EQ(bindings.ofSocket(7).size(), 2u) << "bound until they are ended";
}

} // namespace
} // namespace halvern::netfilter::kernel
