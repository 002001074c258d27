// Other sockets on the addresses and ports of a program's datagram and echo flows, under the kernel host in a
// network namespace of the test's own, with its BPF programs and without them: an AF_INET6 socket without
// IPV6_V6ONLY on the port an AF_INET socket has just left (its IPv4 packets show nothing of its family), a new
// socket on the addresses and ports of a flow whose socket has just closed, another ping socket on an echo
// flow's identifier. Copies of the flow attacker signed as an allowed and a blocked application run as nobody;
// the other socket is judged as the program it is. And one user's waiting pings and sockets at their budget,
// while another user's new flows go on. Runs as root; skipped otherwise.
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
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

constexpr const char* team = "ABCDE12345";
constexpr const char* allowedIdentifier = "com.example.allowed";
constexpr const char* blockedIdentifier = "com.example.blocked";
constexpr const char* local = "127.0.0.1";

// The answers an "answered N, refused M" line counts; -1 for any other line.
int answeredIn(const std::string& line) {
    int answered = -1;
    int refused = 0;
    return std::sscanf(line.c_str(), "answered %d, refused %d", &answered, &refused) == 2 ? answered : -1;
}

class KernelFlowSockets : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!canRunAsNobody() || !enterPrivateNetworkNamespace()) {
            GTEST_SKIP() << "needs root, to make a network namespace and to run programs as nobody";
        }
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
        server = std::make_unique<LocalHttpServer>(1000);
        const auto programs = prepareAttackPrograms(root.path(), {projectTeam, team});
        const auto attacker = builtProgram("tests/kernel-host/halvern-flow-attacker");
        allowed = bridge.signing().signedCopy(attacker, programs / "allowed",
                                              TestIdentity{TestKey::development, allowedIdentifier, team});
        blocked = bridge.signing().signedCopy(attacker, programs / "blocked",
                                              TestIdentity{TestKey::development, blockedIdentifier, team});
        bridge.start();
        const auto text = json::encode(TrafficRulePublication{{blockedIdentifier}, TrafficHistoryPolicy::defaultPolicy()});
        ASSERT_EQ(app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {*text}), "YES");
        startKernelHost(root.path() / "logs" / "extension.log", extension, withPrograms());
        std::string seen;
        ASSERT_TRUE(eventually([&] {
            const auto refused = attack(blocked, {"tcp", local, port()}).lastLine();
            const auto let = attack(allowed, {"tcp", local, port()}).lastLine();
            seen = "blocked: " + refused + ", allowed: " + let;
            return refused != "connected" && let == "connected";
        }, 30)) << seen << "\n" << extension->log();
    }

    void TearDown() override {
        if (extension) {
            EXPECT_EQ(app.recordedBytes(blockedIdentifier), 0) << "no byte was let through for the blocked program";
        }
    }

    std::string port() const { return std::to_string(server->port()); }
    bool withPrograms() const { return GetParam(); }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> extension;
    std::unique_ptr<LocalHttpServer> server; // made in the test's namespace
    fs::path allowed;
    fs::path blocked;
};

TEST_P(KernelFlowSockets, AnotherSocketOnAFlowsAddressesAndPortsIsJudgedAsTheProgramItIs) {
    LocalDnsServer resolver; // answers, so that the allowed program's flow has had its answer
    LocalUdpServer sink;
    // A datagram of nobody's after the other socket's, through the same flow queue: once it has arrived, what the
    // other socket sent (unless it waits for its sender) has been judged.
    LocalUdpServer fenceSink;
    const auto fence = [&] {
        const int before = fenceSink.received();
        // Its socket stays open until the datagram has arrived: without the BPF programs its holder is found.
        const auto sender = Attacker::program(
            allowed, {"questions", "inet", "0", local, std::to_string(fenceSink.port()), "1", "patience", "20000"});
        return eventually([&] { return fenceSink.received() > before; });
    };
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
    };
    const auto sinkPort = std::to_string(sink.port());
    const auto cases = [&](int n) {
        const std::string at = std::to_string(n);
        const std::string times = std::to_string(count);
        return std::vector<Case>{
            {"an AF_INET6 socket on the port an AF_INET one left, to another destination",
             {"questions", "inet", at, local, "53", "1"}, {"questions", "dual", at, local, sinkPort, times},
             Counted::sink, true, true, true},
            // Two programs' sockets closed on one port moments apart: which sent what cannot be told, and the
            // datagrams are unidentified.
            {"AF_INET6 sockets on the port an AF_INET one left, each closed at once, to another destination",
             {"questions", "inet", at, local, "53", "1"}, {"questions", "dual-closing", at, local, sinkPort, times},
             Counted::sink, false, true, false},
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
        };
    };
    // Each run on a port (or identifier) of its own.
    int next = 41000;
    for (std::size_t index = 0; index < cases(0).size(); ++index) {
        for (const bool blockedOther : {true, false}) {
            const Case c = cases(++next)[index];
            const std::string name = std::string(c.name) + (blockedOther ? ", a blocked program" : ", an allowed program");
            const auto go = attackerFolder(root) / ("go-" + std::to_string(next));
            std::vector<std::string> second = c.second;
            second.insert(second.end(), {"after", go.string()});
            auto other = Attacker::program(blockedOther ? blocked : allowed, second);
            const int asked = resolver.questions(1);
            const int received = sink.received();
            std::vector<std::string> first = c.first;
            first.insert(first.end(), {"then", go.string()});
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
            } else {
                EXPECT_EQ(reached, 0) << name << ": " << *said;
            }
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
