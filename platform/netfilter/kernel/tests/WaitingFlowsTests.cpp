#include "platform/netfilter/kernel/WaitingFlows.h"

#include "platform/netfilter/kernel/tests/RecordingSenders.h"
#include "platform/netfilter/kernel/tests/TestFlows.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <utility>

namespace halvern::netfilter::kernel {
namespace {

// The kernel is asked of a socket once, at its first flow, and told to stop once, at its last; never asked twice
// in a row, never told to stop of a socket it was not asked of.
TEST(AwaitedSockets, TheKernelIsAskedOfASocketFromItsFirstFlowToItsLast) {
    RecordingSenders kernel;
    AwaitedSockets awaited(&kernel);
    awaited.await(7);
    awaited.await(7);
    awaited.await(8);
    EXPECT_EQ(kernel.asked[7], 1);
    EXPECT_EQ(awaited.awaiting(7), 2u);
    awaited.stop(7);
    EXPECT_TRUE(kernel.awaited(7)) << "another flow awaits it still";
    awaited.stop(7);
    EXPECT_FALSE(kernel.awaited(7));
    awaited.stop(7);
    awaited.stop(9);
    EXPECT_EQ(kernel.stopped[7], 1) << "told once";
    EXPECT_EQ(kernel.stopped.count(9), 0u) << "a socket never asked of";
    awaited.await(7);
    EXPECT_EQ(kernel.asked[7], 2) << "asked again for a new flow";
    EXPECT_TRUE(kernel.awaited(8));
}

FlowKey flow(std::uint8_t protocol, std::uint16_t localPort, std::uint16_t remotePort = 53) {
    return testFlow(protocol, localPort, remotePort);
}

HeldPacket packet(std::uint32_t id) {
    HeldPacket held;
    held.id = id;
    return held;
}

WaitingFlow waitingFor(std::uint64_t cookie, std::vector<HeldPacket> packets, double since,
                       std::uint32_t share = 1000) {
    WaitingFlow waiting;
    waiting.cookie = cookie;
    waiting.packets = std::move(packets);
    waiting.share = share;
    waiting.since = since;
    return waiting;
}

std::vector<FlowKey> sorted(std::vector<FlowKey> keys) {
    std::sort(keys.begin(), keys.end(),
              [](const FlowKey& a, const FlowKey& b) {
                  return std::pair(a.tuple.localPort, a.tuple.remotePort) <
                         std::pair(b.tuple.localPort, b.tuple.remotePort);
              });
    return keys;
}

// While a flow waits it is found by the socket it awaits (an echo of a socket not known yet, by its identifier),
// the kernel is asked of that socket, and its packets are held against its share; once it is taken, none of these
// holds any longer, whatever sockets it awaited meanwhile.
TEST(WaitingFlows, AWaitingFlowIsFiledAwaitedAndHeldUntilItIsTaken) {
    RecordingSenders kernel;
    AwaitedSockets awaited(&kernel);
    HeldPackets held(16, 4);
    WaitingFlows waiting(held, awaited, 0.5);
    const FlowKey lookup = flow(IPPROTO_UDP, 40000);
    const FlowKey second = flow(IPPROTO_UDP, 40000, 123);
    const FlowKey echo = flow(IPPROTO_ICMP, 7, 0);

    waiting.add(lookup, waitingFor(5, {packet(1)}, 10));
    waiting.add(second, waitingFor(5, {packet(2)}, 10));
    waiting.add(echo, waitingFor(0, {packet(3)}, 10));
    EXPECT_EQ(sorted(waiting.ofSocket(5)), (std::vector<FlowKey>{lookup, second}));
    EXPECT_EQ(waiting.ofPing(socket_port_of(IPPROTO_ICMP, 7)), std::vector<FlowKey>{echo});
    EXPECT_TRUE(waiting.ofPing(socket_port_of(IPPROTO_ICMPV6, 7)).empty()) << "another protocol's identifier";
    EXPECT_EQ(awaited.awaiting(5), 2u);
    EXPECT_EQ(held.heldBy(1000), 3u);

    EXPECT_EQ(waiting.hold(lookup, packet(4)), std::optional(true));
    EXPECT_EQ(waiting.hold(flow(IPPROTO_UDP, 40001), packet(5)), std::nullopt) << "no flow of the key waits";
    EXPECT_EQ(held.heldBy(1000), 4u);

    // The echo's socket comes to be known; the lookup's turns out to be another.
    waiting.awaitOther(echo, 9);
    waiting.awaitOther(lookup, 6);
    EXPECT_TRUE(waiting.ofPing(socket_port_of(IPPROTO_ICMP, 7)).empty());
    EXPECT_EQ(waiting.ofSocket(9), std::vector<FlowKey>{echo});
    EXPECT_EQ(waiting.ofSocket(5), std::vector<FlowKey>{second});
    EXPECT_TRUE(kernel.awaited(5) && kernel.awaited(6) && kernel.awaited(9));

    const WaitingFlow taken = waiting.take(lookup);
    ASSERT_EQ(taken.packets.size(), 2u);
    EXPECT_EQ(taken.packets[1].id, 4u) << "its packets, in order";
    EXPECT_FALSE(waiting.contains(lookup));
    EXPECT_FALSE(kernel.awaited(6));
    EXPECT_EQ(held.heldBy(1000), 2u);
    waiting.take(second);
    waiting.take(echo);
    EXPECT_FALSE(kernel.awaited(5) || kernel.awaited(9));
    EXPECT_EQ(held.heldBy(1000), 0u);
    EXPECT_TRUE(waiting.ofSocket(5).empty() && waiting.ofSocket(9).empty());
}

// A flow is overdue once it has waited its time; the next deadline is the earliest flow's.
TEST(WaitingFlows, AFlowIsOverdueOnceItHasWaitedItsTime) {
    RecordingSenders kernel;
    AwaitedSockets awaited(&kernel);
    HeldPackets held(16, 4);
    WaitingFlows waiting(held, awaited, 0.5);
    EXPECT_EQ(waiting.nextDeadline(), std::nullopt);
    waiting.add(flow(IPPROTO_UDP, 1), waitingFor(5, {packet(1)}, 10.25));
    waiting.add(flow(IPPROTO_UDP, 2), waitingFor(5, {packet(2)}, 10));
    EXPECT_EQ(waiting.nextDeadline(), std::optional(10.5));
    EXPECT_TRUE(waiting.overdue(10.4).empty());
    EXPECT_EQ(waiting.overdue(10.5), std::vector<FlowKey>{flow(IPPROTO_UDP, 2)});
    EXPECT_EQ(sorted(waiting.overdue(10.75)), (std::vector<FlowKey>{flow(IPPROTO_UDP, 1), flow(IPPROTO_UDP, 2)}));
}

} // namespace
} // namespace halvern::netfilter::kernel
