#include "platform/netfilter/kernel/HeldPackets.h"

#include <gtest/gtest.h>
#include <string>

namespace halvern::netfilter::kernel {
namespace {

constexpr std::uint32_t person = 1000;
constexpr std::uint32_t other = 1001;

HeldPacket packet(std::uint32_t id) {
    HeldPacket held;
    held.id = id;
    return held;
}

// Whatever the order of holding and letting go, a share's count is the number of its packets its flows hold; a
// flow or share without room holds nothing more, and a share has its room again as its packets go.
TEST(HeldPackets, AShareCountsThePacketsItsFlowsHoldAndHasRoomAgainAsTheyGo) {
    HeldPackets held(5, 3);
    std::vector<HeldPacket> first;
    std::vector<HeldPacket> second;
    std::vector<HeldPacket> others;
    const auto expectCounts = [&](const std::string& step) {
        EXPECT_EQ(held.heldBy(person), first.size() + second.size()) << step;
        EXPECT_EQ(held.heldBy(other), others.size()) << step;
    };
    EXPECT_TRUE(held.hold(first, packet(1), person));
    held.keep(second, {packet(2), packet(3)}, person);
    expectCounts("held and kept");
    EXPECT_TRUE(held.hold(first, packet(4), person));
    EXPECT_TRUE(held.hold(first, packet(5), person));
    EXPECT_FALSE(held.hold(first, packet(6), person)) << "the flow is full";
    EXPECT_TRUE(held.full(person));
    EXPECT_FALSE(held.hold(second, packet(7), person)) << "the share is full";
    EXPECT_TRUE(held.hold(others, packet(8), other)) << "another share has its own room";
    expectCounts("full");
    EXPECT_EQ(first.size(), 3u);

    const std::vector<HeldPacket> released = held.release(first, person);
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released.front().id, 1u) << "in the order held";
    EXPECT_TRUE(first.empty());
    expectCounts("one flow let go");
    EXPECT_FALSE(held.full(person));
    EXPECT_TRUE(held.hold(second, packet(9), person));
    held.keep(second, {packet(10)}, person);
    EXPECT_EQ(second.back().id, 10u) << "kept after what the flow held";
    expectCounts("held again");

    held.release(second, person);
    held.release(others, other);
    expectCounts("all let go");
    EXPECT_EQ(held.heldBy(person), 0u);
    held.release(second, person);
    EXPECT_EQ(held.heldBy(person), 0u) << "a flow let go twice takes nothing from its share";
}

} // namespace
} // namespace halvern::netfilter::kernel
