// What one user's flows may cost the judge and every other user: a budget of flows per user, and the work over
// many flows (the end of a socket that sent to thousands of destinations, a pass over connection tracking) done
// a slice at a time. The kernel is played by the test (tests/ScaleKernel.h).
#include "platform/netfilter/kernel/tests/ScaleKernel.h"

#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>

namespace halvern::netfilter::kernel {
namespace {

using scale::World;

constexpr std::uint32_t nobody = 65534;
constexpr std::uint32_t person = 1000;
constexpr std::uint32_t root = 0;

DecidedConnection decidedConnection(std::uint16_t localPort, pid_t pid, std::uint32_t uid) {
    DecidedConnection connection;
    connection.tuple.protocol = IPPROTO_TCP;
    connection.tuple.local = scale::ipv4(0x0a000001);
    connection.tuple.remote = scale::ipv4(0x5db8d822);
    connection.tuple.localPort = localPort;
    connection.tuple.remotePort = 443;
    connection.cookie = 900'000 + localPort;
    connection.sender.pid = connection.sender.tid = pid;
    connection.sender.uid = uid;
    connection.sender.startTime = 1;
    return connection;
}

TEST(FlowJudgeBudget, OneUsersFlowsAtTheirBudgetLeaveEveryOtherUsersNewFlowsGoing) {
    FlowJudge::Limits limits;
    limits.userFlows = 4;
    limits.userDecisionReserve = 1;
    World world(limits);
    // Nobody's one socket sends to ever more destinations.
    world.openSocket(1, 40000, 200, nobody);
    std::vector<std::uint32_t> flood;
    for (std::uint32_t index = 0; index < 6; ++index) {
        flood.push_back(world.send(40000, index, nobody));
    }
    for (std::size_t at = 0; at < flood.size(); ++at) {
        EXPECT_EQ(world.queue.accepted.contains(flood[at]), at < 4) << "flow " << at;
        EXPECT_EQ(world.queue.refused.contains(flood[at]), at >= 4) << "flow " << at;
    }
    EXPECT_EQ(world.judge->flowCount(false), 4u);
    EXPECT_EQ(world.judge->statistics().overBudget, 2u);

    // Every other user's new flows go on, root's too, up to their own budgets.
    world.openSocket(2, 41000, 300, person);
    world.openSocket(3, 42000, 400, root);
    for (std::uint32_t index = 0; index < 4; ++index) {
        EXPECT_TRUE(world.queue.accepted.contains(world.send(41000, index, person))) << "a person's flow " << index;
        EXPECT_TRUE(world.queue.accepted.contains(world.send(42000, index, root))) << "root's flow " << index;
    }

    // Once nobody's flows have ended (their connections gone), it has its room again.
    world.judge->sweep(world.now);
    for (std::uint32_t index = 0; index < 4; ++index) {
        world.connections.entries.erase(FlowKey{World::tuple(40000, index), false});
    }
    world.judge->sweep(world.now += 1);
    EXPECT_EQ(world.judge->flowCount(false), 8u);
    EXPECT_TRUE(world.queue.accepted.contains(world.send(40000, 100, nobody)));
}

TEST(FlowJudgeBudget, TheKernelLetsNoConnectionThroughForAUserNearItsBudgetAndEndsThoseBeyondIt) {
    FlowJudge::Limits limits;
    limits.userFlows = 4;
    limits.userDecisionReserve = 1;
    World world(limits);
    world.openSocket(1, 40000, 200, nobody);
    world.openSocket(2, 41000, 300, person);
    world.send(40000, 0, nobody);
    world.send(41000, 0, person);
    ASSERT_TRUE(world.senders.decisions.at(200)) << "the kernel lets the allowed process's connections through";
    ASSERT_TRUE(world.senders.decisions.at(300));

    // Nobody's processes' connections come to the host again once it nears its budget; the person's process is
    // let through by the kernel again as soon as it is judged anew.
    world.send(40000, 1, nobody);
    world.send(40000, 2, nobody);
    EXPECT_EQ(world.senders.forgotten, 1);
    EXPECT_FALSE(world.senders.decisions.contains(200));
    world.send(40000, 3, nobody);
    EXPECT_FALSE(world.senders.decisions.contains(200)) << "no in-kernel allow near the budget";
    world.send(41000, 1, person);
    EXPECT_TRUE(world.senders.decisions.at(300));
    EXPECT_EQ(world.senders.forgotten, 1) << "a person's flows cost nobody's decisions nothing";

    // What the kernel let through for nobody before it heard is tracked a reserve beyond the budget; beyond
    // that it is ended, as no verdict could end it later.
    for (std::uint16_t port = 43000; port < 43003; ++port) {
        world.judge->receiveDecided(decidedConnection(port, 200, nobody), world.now);
    }
    EXPECT_EQ(world.judge->flowCount(false), 7u);
    EXPECT_EQ(world.sockets.destroyed, (std::unordered_set<std::uint64_t>{900'000 + 43001, 900'000 + 43002}));
    world.judge->receiveDecided(decidedConnection(44000, 300, person), world.now);
    EXPECT_EQ(world.judge->flowCount(false), 8u) << "a person's connection is tracked";
}

// Many flows of one socket: the flows of a socket that closed end a slice at a time, and so does a pass; each
// slice looks at the connections of `sweepSlice` flows at most (one, once its time is up), and a flow that comes
// during a pass waits for the next. The cost of ending a flow is printed for two numbers of flows: it is the same
// for both (what removing one from its socket's index looks at is counted in FlowIndexTests.cpp).
TEST(FlowJudgeBudget, ASocketsManyFlowsEndASliceAtATimeAtTheSameCostEach) {
    struct Case {
        const char* name;
        bool closes; // the socket closes; else its flows' connections end, as a pass finds
    };
    const Case cases[] = {{"the socket closes", true}, {"their connections end", false}};
    for (const Case& c : cases) {
        double perFlow[2] = {};
        for (const std::uint32_t count : {2'000u, 8'000u}) {
            FlowJudge::Limits limits;
            limits.sweepSlice = 50;
            World world(limits);
            world.openSocket(1, 40000, 200, nobody);
            for (std::uint32_t index = 0; index < count; ++index) {
                world.send(40000, index, nobody);
            }
            ASSERT_EQ(world.judge->flowCount(false), count) << c.name;
            if (!c.closes) {
                world.judge->sweep(world.now); // their connections seen
            }
            const auto start = std::chrono::steady_clock::now();
            std::size_t slices = 0;
            const std::size_t lookupsBefore = world.connections.lookups;
            if (c.closes) {
                world.judge->sendRecorded(1, std::nullopt, true, world.now);
            } else {
                world.connections.entries.clear();
                world.judge->beginSweep(world.now += 1);
                EXPECT_TRUE(world.judge->hasWork());
                // A flow that comes during the pass is not looked at by it.
                world.openSocket(2, 41000, 300, person);
                world.send(41000, 0, person);
            }
            // Out of time from the start, a slice still does one flow.
            const std::size_t lookups = world.connections.lookups;
            world.judge->continueWork(world.now, 0);
            EXPECT_EQ(world.connections.lookups - lookups, 1u) << c.name;
            std::size_t left = world.judge->flowCount(false);
            std::optional<FlowJudge::Pass> pass;
            while (world.judge->hasWork()) {
                const std::size_t lookups = world.connections.lookups;
                pass = world.judge->continueWork(world.now);
                ++slices;
                EXPECT_LE(world.connections.lookups - lookups, limits.sweepSlice) << c.name;
                EXPECT_LE(left - world.judge->flowCount(false), limits.sweepSlice) << c.name;
                left = world.judge->flowCount(false);
            }
            perFlow[count == 2'000u] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                                                  start).count() / count;
            EXPECT_GE(slices, (count - limits.sweepSlice) / limits.sweepSlice) << c.name;
            EXPECT_EQ(world.connections.lookups - lookupsBefore, count) << c.name << ": one look at each flow";
            EXPECT_EQ(world.judge->flowCount(false), c.closes ? 0u : 1u) << c.name;
            if (!c.closes) {
                ASSERT_TRUE(pass) << c.name;
                EXPECT_EQ(pass->flows, count);
                EXPECT_EQ(pass->ended, count);
            }
            EXPECT_TRUE(world.senders.awaited.empty() || !c.closes) << c.name;
            world.host->waitForReports();
            EXPECT_EQ(world.provider->closed.load(), count) << c.name << ": each ended with its report";
            // Every binding sealed, then released two passes on.
            for (int passes = 0; passes < 3; ++passes) {
                world.judge->sweep(world.now += 1);
            }
            EXPECT_LE(world.senders.bound.size(), 1u) << c.name;
        }
        std::cout << c.name << ": " << perFlow[1] << " us a flow with 2,000 flows on the socket, " << perFlow[0]
                  << " us with 8,000\n";
    }
}

} // namespace
} // namespace halvern::netfilter::kernel
