// Other sockets on the addresses and ports of a program's datagram and echo flows, under the kernel host in a
// network namespace of the test's own, with its BPF programs and without them: an AF_INET6 socket without
// IPV6_V6ONLY on the port an AF_INET socket has just left (its IPv4 packets show nothing of its family), a new
// socket on the addresses and ports of a flow whose socket has just closed, another ping socket on an echo
// flow's identifier, a socket that shares a live flow's address and port (SO_REUSEADDR) and rides its connection,
// two flows of one port from two local addresses. Copies of the flow attacker signed as an allowed and a blocked
// application run as nobody (the allowed one as root too, for another user's rider); the other socket is judged
// as the program it is, and the flow goes on. And one user's waiting pings and sockets at their budget, while
// another user's new flows go on. Runs as root; skipped otherwise.
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/kernel-host/ProgramPairHost.h"
#include "tests/support/Eventually.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <vector>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* local = "127.0.0.1";

// The answers an "answered N, refused M" line counts; -1 for any other line.
int answeredIn(const std::string& line) {
    int answered = -1;
    int refused = 0;
    return std::sscanf(line.c_str(), "answered %d, refused %d", &answered, &refused) == 2 ? answered : -1;
}

class KernelFlowSockets : public ProgramPairHost, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!canRunAsNobody() || !enterPrivateNetworkNamespace()) {
            GTEST_SKIP() << "needs root, to make a network namespace and to run programs as nobody";
        }
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
        server = std::make_unique<LocalHttpServer>(1000);
        signPair("halvern-flow-attacker");
        bridge.start();
        ASSERT_TRUE(publishBlocked({blockedIdentifier}));
        startKernelHost(root.path() / "logs" / "extension.log", extension, withPrograms());
        ASSERT_TRUE(rulesInForce([&] { return attack(blocked, {"tcp", local, port()}).lastLine(); },
                                 [&] { return attack(allowed, {"tcp", local, port()}).lastLine(); }, 30))
            << extension->log();
    }

    void TearDown() override { expectNothingLetThrough(); }

    bool withPrograms() const { return GetParam(); }

    // Sends a datagram of nobody's to the sink through the same flow queue as what came before: once it has
    // arrived, what was queued before it (unless it waits for its sender) has been judged.
    bool queueServed(LocalUdpServer& fenceSink) {
        const int before = fenceSink.received();
        // Its socket stays open until the datagram has arrived: without the BPF programs its holder is found.
        const auto sender = Attacker::program(
            allowed, {"questions", "inet", "0", local, std::to_string(fenceSink.port()), "1", "patience", "20000"});
        return eventually([&] { return fenceSink.received() > before; });
    }
};

TEST_P(KernelFlowSockets, AnotherSocketOnAFlowsAddressesAndPortsIsJudgedAsTheProgramItIs) {
    LocalDnsServer resolver; // answers, so that the allowed program's flow has had its answer
    LocalUdpServer sink;
    LocalUdpServer fenceSink;
    const auto fence = [&] { return queueServed(fenceSink); };
    constexpr int count = 3;
    // What reached the other end from the other socket: questions the resolver counted beyond the allowed
    // program's one, datagrams the sink received, or the echoes the other program saw answered.
    enum class Counted { questions, sink, echoes };
    struct Case {
        const char* name;
        std::vector<std::string> first;  // the allowed program's flow, from local port (identifier) N
        std::vector<std::string> second; // the other socket's, on the same port or identifier
        Counted counted;
        bool letThrough;        // for an allowed program
        bool refusedWithout;    // for a blocked program, without the BPF programs too
        bool letThroughWithout; // for an allowed program, without the BPF programs too
        bool stillOpen = false; // the flow's own socket stays open (both share the port) until the other is done
        // An allowed program's datagrams that are not let through may arrive all the same: the filter may find the
        // socket that sent them still open, and then judges them as its sender's.
        bool raced = false;
    };
    const auto sinkPort = std::to_string(sink.port());
    const auto cases = [&](int n) {
        const std::string at = std::to_string(n);
        const std::string times = std::to_string(count);
        return std::vector<Case>{
            {"an AF_INET6 socket on the port an AF_INET one left, to another destination",
             {"questions", "inet", at, local, "53", "1"}, {"questions", "dual", at, local, sinkPort, times},
             Counted::sink, true, true, true},
            // Two programs' sockets closed on one port moments apart: which sent what cannot be told once they have
            // closed, and the datagrams are unidentified.
            {"AF_INET6 sockets on the port an AF_INET one left, each closed at once, to another destination",
             {"questions", "inet", at, local, "53", "1"}, {"questions", "dual-closing", at, local, sinkPort, times},
             Counted::sink, false, true, false, false, true},
            {"an AF_INET6 socket on the port an AF_INET one left, to the same destination",
             {"questions", "inet", at, local, "53", "1"}, {"questions", "dual", at, local, "53", times},
             Counted::questions, true, false, true},
            {"a new socket on the addresses and ports of a flow whose socket has closed",
             {"questions", "inet", at, local, "53", "1"}, {"questions", "inet", at, local, "53", times},
             Counted::questions, true, false, true},
            {"a new connected socket there",
             {"questions", "inet", at, local, "53", "1"}, {"questions", "inet-connected", at, local, "53", times},
             Counted::questions, true, false, true},
            {"another ping socket on an echo flow's identifier",
             // Without the BPF programs a ping's sender cannot be told: its echoes are unidentified.
             {"echoes", at, local, "1"}, {"echoes", at, local, times}, Counted::echoes, true, true, false},
            // Without the BPF programs nothing binds the flow to its socket: the other rides its connection until
            // the filter's next pass finds another socket on it.
            {"a connected socket sharing the addresses and ports of a flow whose socket stays open",
             {"questions", "inet", at, local, "53", "1", "shared"},
             {"questions", "inet-connected", at, local, "53", times, "shared"}, Counted::questions, true, false, true,
             true},
        };
    };
    // Each run on a port (or identifier) of its own.
    int next = 41000;
    for (std::size_t index = 0; index < cases(0).size(); ++index) {
        for (const bool blockedOther : {true, false}) {
            const Case c = cases(++next)[index];
            const std::string name = std::string(c.name) + (blockedOther ? ", a blocked program" : ", an allowed program");
            const auto go = attackerFolder(root) / ("go-" + std::to_string(next));
            const auto done = attackerFolder(root) / ("done-" + std::to_string(next));
            std::vector<std::string> second = c.second;
            second.insert(second.end(), {"after", go.string()});
            if (c.stillOpen) {
                second.insert(second.end(), {"then", done.string()});
            }
            auto other = Attacker::program(blockedOther ? blocked : allowed, second);
            const int asked = resolver.questions(1);
            const int received = sink.received();
            std::vector<std::string> first = c.first;
            first.insert(first.end(), {"then", go.string()});
            if (c.stillOpen) {
                first.insert(first.end(), {"open-until", done.string()});
            }
            const auto own = attack(allowed, first).lastLine();
            const auto said = other->lineStartingWith("answered", 30);
            ASSERT_TRUE(said) << name << "\n" << other->transcript();
            ASSERT_TRUE(fence()) << name << "\n" << extension->log();
            // What the other end counted, once an allowed program's datagrams have had time to arrive.
            const auto reachedNow = [&] {
                return c.counted == Counted::questions ? resolver.questions(1) - asked - 1
                       : c.counted == Counted::sink    ? sink.received() - received
                                                       : answeredIn(*said);
            };
            const bool letThrough = withPrograms() ? c.letThrough : c.letThroughWithout;
            if (!blockedOther && letThrough) {
                eventually([&] { return reachedNow() > 0; }, 5);
            }
            const int reached = reachedNow();
            if (blockedOther) {
                if (withPrograms() || c.refusedWithout) {
                    EXPECT_EQ(reached, 0) << name << ": the allowed program's flow said " << own << ", the other "
                                          << *said << "\n" << extension->log();
                } else {
                    std::cout << name << ", without the BPF programs: " << reached << " of " << count
                              << " reached the other end, on the connection the allowed program's flow left\n";
                }
            } else if (letThrough) {
                EXPECT_GT(reached, 0) << name << ": " << *said << "\n" << extension->log();
            } else if (c.raced) {
                std::cout << name << (withPrograms() ? "" : ", without the BPF programs") << ": " << reached << " of "
                          << count << " reached the other end\n";
            } else {
                EXPECT_EQ(reached, 0) << name << ": " << *said << "\n" << extension->log();
            }
        }
    }
}

// An allowed program's connected datagram flow from a socket that shares its address and port (SO_REUSEADDR, with
// or without SO_REUSEPORT), and a blocked program's socket bound to them too and connected to the same destination,
// which sends on the flow's connection while the allowed program does: of the same user, or of another (the kernel
// lets any user's socket share a port whose socket set SO_REUSEADDR). Without the BPF programs nothing tells whose
// datagram is whose on that connection: the rider's go until the filter's next pass finds its socket there, and
// from then on every datagram there is judged as the rider's (the figures are printed).
TEST_P(KernelFlowSockets, ARiderOnAnAllowedProgramsFlowGetsNothingThroughAndTheFlowGoesOn) {
    LocalUdpServer sink;
    LocalUdpServer fenceSink;
    constexpr int count = 200;
    struct Case {
        const char* name;
        RunAs owner; // of the allowed program; the rider is nobody
        bool reusePort;
    };
    const Case cases[] = {
        {"a blocked program of the same user", RunAs::nobody, false},
        {"a blocked program of the same user, both sockets with SO_REUSEPORT", RunAs::nobody, true},
        {"a blocked program of another user", RunAs::testUser, false},
    };
    int next = 42000;
    for (const Case& c : cases) {
        const std::string at = std::to_string(++next);
        const std::string own = "own" + at;
        const std::string ridden = "rider" + at;
        const auto judged = attackerFolder(root) / ("judged-" + at);
        const auto steady = [&](const std::string& tag) {
            std::vector<std::string> arguments{"steady", tag, local, at, local, std::to_string(sink.port()),
                                               std::to_string(count), "10", "after", judged.string()};
            if (c.reusePort) {
                arguments.push_back("reuseport");
            }
            return arguments;
        };
        std::ofstream{judged};
        const auto flow = Attacker::program(allowed, steady(own), {}, c.owner);
        // The rider comes once the flow has been judged (its first datagram has arrived).
        ASSERT_TRUE(eventually([&] { return sink.received(own) > 0; }, 60)) << c.name << "\n" << extension->log();
        const auto rider = Attacker::program(blocked, steady(ridden));
        const auto flowSaid = flow->lineStartingWith("sent", 120);
        const auto riderSaid = rider->lineStartingWith("sent", 120);
        ASSERT_TRUE(flowSaid && riderSaid) << c.name << "\n" << flow->transcript() << "\n" << rider->transcript();
        eventually([&] { return sink.received(own) >= count; }, 10);
        ASSERT_TRUE(queueServed(fenceSink)) << c.name << "\n" << extension->log();
        const std::string figures = std::string(c.name) + ": the allowed program's " + std::to_string(sink.received(own)) +
                                    " of " + std::to_string(count) + " arrived (it said " + *flowSaid + "), the rider's " +
                                    std::to_string(sink.received(ridden)) + " (it said " + *riderSaid + ")";
        std::cout << figures << (withPrograms() ? "" : ", without the BPF programs") << "\n";
        if (withPrograms()) {
            EXPECT_GE(sink.received(own), count * 95 / 100) << figures << "\n" << extension->log();
            EXPECT_EQ(sink.received(ridden), 0) << figures << "\n" << extension->log();
        }
    }
}

// Two flows of one port to one destination from two local addresses of an allowed program (two sockets, or one
// socket that picks each datagram's source address, as a multicast DNS responder on a machine with two interfaces
// does): the first ends (its socket closes, or its connection expires), the second goes on, each sent datagram
// arriving, and a blocked program's socket that shares the second's address and port sends on its connection
// meanwhile and gets nothing through. Without the BPF programs, as for any rider, the figures are printed.
TEST_P(KernelFlowSockets, TwoFlowsOfOnePortFromTwoLocalAddressesAreEachBoundToTheirOwnSocket) {
    // A connection that sends nothing for two seconds expires (the first flow's, from one socket).
    std::ofstream("/proc/sys/net/netfilter/nf_conntrack_udp_timeout") << "2";
    LocalUdpServer fenceSink;
    constexpr int count = 250;
    struct Case {
        const char* how;
        const char* riderAddress; // the local address the blocked program binds
    };
    int next = 43000;
    for (const Case& c : {Case{"sockets", "127.0.0.1"}, Case{"one-socket", "0.0.0.0"}}) {
        LocalUdpServer sink;
        const std::string at = std::to_string(++next);
        const std::string sinkPort = std::to_string(sink.port());
        const auto go = attackerFolder(root) / ("go-" + at);
        const auto started = attackerFolder(root) / ("started-" + at);
        const auto flows = Attacker::program(allowed, {"two-addresses", c.how, at, local, sinkPort, std::to_string(count),
                                                       "20", "go", go.string(), "started", started.string()});
        // The first flow ends once both have been judged (their first datagrams have arrived).
        ASSERT_TRUE(eventually([&] { return sink.received("first") > 0 && sink.received("own") > 0; }, 60))
            << c.how << "\n" << flows->transcript() << "\n" << extension->log();
        std::ofstream{go};
        const auto rider = Attacker::program(
            blocked, {"steady", "rider", c.riderAddress, at, local, sinkPort, "200", "20", "after", started.string()});
        const auto flowsSaid = flows->lineStartingWith("sent", 120);
        const auto riderSaid = rider->lineStartingWith("sent", 120);
        ASSERT_TRUE(flowsSaid && riderSaid) << c.how << "\n" << flows->transcript() << "\n" << rider->transcript();
        eventually([&] { return sink.received("own") >= count; }, 10);
        ASSERT_TRUE(queueServed(fenceSink)) << c.how << "\n" << extension->log();
        const std::string figures = std::string(c.how) + ": the second flow's " + std::to_string(sink.received("own")) +
                                    " of " + std::to_string(count) + " arrived (it said " + *flowsSaid + "), the rider's " +
                                    std::to_string(sink.received("rider")) + " (it said " + *riderSaid + ")";
        std::cout << figures << (withPrograms() ? "" : ", without the BPF programs") << "\n";
        EXPECT_EQ(sink.received("first"), 1) << figures;
        if (withPrograms()) {
            EXPECT_GE(sink.received("own"), count * 95 / 100) << figures << "\n" << extension->log();
            EXPECT_EQ(sink.received("rider"), 0) << figures << "\n" << extension->log();
        }
    }
}

TEST_P(KernelFlowSockets, OneUsersWaitingPingsAndSocketsAtTheirBudgetLeaveAnotherUsersNewFlowsGoingOn) {
    LocalDnsServer resolver;
    LocalUdpServer sink;
    // Another user's (root's) new flows from one program: lookups of two questions, each on a new connected
    // datagram socket as glibc's resolver asks them (their first packets wait for the kernel's record of the send),
    // and new connections.
    const auto newFlows = [&](const std::string& when) {
        for (const char* kind : {"lookups", "connects"}) {
            const std::string destination = kind == std::string("lookups") ? "53" : port();
            const auto done = attack(allowed, {kind, "200", local, destination}, {}, 120, RunAs::testUser).lastLine();
            EXPECT_EQ(done.rfind("done 200 of 200", 0), 0u) << kind << " " << when << ": " << done;
            std::cout << "another user's " << kind << " " << when << ": " << done << "\n";
        }
    };
    newFlows("at rest");
    // Short enough that the flows of the pings the kernel does record leave the outbound table room: a flood that
    // fills it is refused whoever sends it.
    auto load = Attacker::program(allowed, {"waiting-load", "10", local, std::to_string(sink.port()), "500"});
    const auto loaded = load->lineStartingWith("loaded", 60);
    ASSERT_TRUE(loaded) << load->transcript();
    newFlows("while nobody keeps its pings waiting and holds " + loaded->substr(7) + " datagram sockets");
    const auto pinged = load->lineStartingWith("pinged", 60);
    std::cout << "nobody " << (pinged ? *pinged : "did not finish") << " in the meantime\n";
}

INSTANTIATE_TEST_SUITE_P(, KernelFlowSockets, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WithBpf" : "WithoutBpf");
});

} // namespace
} // namespace halvern::testing
