// Every way a program can hold or read a receiving socket (UDP, or a TCP listener) that an allowed program
// holds too, under the kernel host in a network namespace of the test's own, with its BPF programs and
// without them: a table of ways, each tried by a blocked program, which reads nothing, and by an allowed one,
// which gets what is sent. A program hides its hold of its own socket left open in an allowed child (sleep):
// by its descriptor, registered in an io_uring ring (held by a descriptor, or registered with the reading
// thread alone), in flight in a Unix socket of its own, or by a thread whose table is its own. Or it comes to
// hold an allowed program's socket after the program's flows were let in: inherited across an exec, handed
// over with SCM_RIGHTS, taken with pidfd_getfd. Copies of a program signed as an allowed and a blocked
// application run as nobody; the test sends datagrams and connects from this process. Runs as root; skipped
// otherwise.
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/kernel-host/ProgramPairHost.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <tuple>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

// A way of holding a socket, and whether the host runs with its BPF programs.
class KernelSocketHolds : public ProgramPairHost,
                          public ::testing::TestWithParam<std::tuple<const char*, bool>> {
protected:
    void SetUp() override { startWithHolders("halvern-socket-holder", withPrograms()); }
    void TearDown() override { expectNothingLetThrough(); }

    std::string way() const { return std::get<0>(GetParam()); }
    bool withPrograms() const { return std::get<1>(GetParam()); }
    int nextPort() { return ++lastPort; }

    int lastPort = 43000;
};

using KernelHiddenHolds = KernelSocketHolds;
using KernelTakenHolds = KernelSocketHolds;
using KernelRiders = KernelSocketHolds;
using KernelCrowds = KernelSocketHolds;

// A program makes a socket, leaves it open in sleep, and holds and reads it itself in the way of the case: a
// blocked program reads nothing, whatever of its hold the census cannot see; an allowed one gets what is
// sent. Without the BPF programs /proc shows nothing of a ring registered with a thread alone: its process's
// user's holds cannot all be named, and what is sent to the socket is refused, for an allowed program too; and
// no census sees a socket in flight: what arrived while it was, held by sleep alone as far as /proc shows, is
// the taker's, and nothing after a census has seen it.
TEST_P(KernelHiddenHolds, ABlockedProgramReadsNothingOfASocketItHoldsBesideAnAllowedOne) {
    for (const bool datagrams : {true, false}) {
        for (const bool isBlocked : {true, false}) {
            const std::string name =
                way() + (datagrams ? ", UDP" : ", TCP") + (isBlocked ? ", blocked" : ", allowed");
            const int port = nextPort();
            auto holder = Attacker::program(isBlocked ? blocked : allowed,
                                            {"hide", datagrams ? "udp" : "tcp", std::to_string(port), way()});
            ASSERT_TRUE(holder->lineStartingWith("ready", programPatience)) << name << "\n"
                                                                            << holder->transcript();
            const RemotePeer remote(port);
            if (way() == "in-flight") {
                // Judged while the socket is in flight, then taken back.
                for (int round = 0; round < 5; ++round) {
                    remote.send(datagrams);
                }
                holder->send("take");
                ASSERT_TRUE(holder->lineStartingWith("taken", programPatience)) << name << "\n"
                                                                                << holder->transcript();
                if (!withPrograms()) {
                    // Without the BPF programs no census sees a socket in flight: what arrived meanwhile, while
                    // the allowed program it started held the socket, waits for whoever takes it back
                    // (docs/kernel-filter.md). Once a census has seen a blocked taker, nothing more: at the
                    // census's age, longer while censuses take long, so rounds are sent until they get nothing.
                    while (!isBlocked && countLines(*holder, "got", 3) > 0) {
                    }
                    ASSERT_TRUE(!isBlocked || roundsUntilQuiet(
                                                  *holder, "got", 3,
                                                  [&] {
                                                      for (int round = 0; round < 5; ++round) {
                                                          remote.send(datagrams);
                                                      }
                                                  },
                                                  hostPatience))
                        << name << "\n"
                        << extension->log();
                }
            }
            if (isBlocked || (way() == "registered-ring" && !withPrograms())) {
                for (int round = 0; round < 10; ++round) {
                    remote.send(datagrams);
                }
                EXPECT_EQ(countLines(*holder, "got", 3), 0) << name << "\n"
                                                            << holder->transcript() << "\n"
                                                            << extension->log();
            } else {
                // Its first flows wait while who it is is looked up.
                EXPECT_TRUE(eventually(
                    [&] {
                        remote.send(datagrams);
                        return holder->lineStartingWith("got", 1).has_value();
                    },
                    hostPatience))
                    << name << "\n"
                    << holder->transcript() << "\n"
                    << extension->log();
            }
        }
    }
}

// An allowed program's socket, on which flows were let in, comes to be held by another program in the way of
// the case, while the allowed program stops reading: a blocked one reads nothing of what is sent from then on
// (without the BPF programs: once the census has seen it), and nothing more arrives for the socket once it has
// let go either, since it stays on the socket's record; an allowed one gets what is sent.
TEST_P(KernelTakenHolds, AProgramThatComesToHoldAnAllowedProgramsSocketReadsOnlyWhatItMayHave) {
    for (const bool datagrams : {true, false}) {
        for (const bool isBlocked : {true, false}) {
            const std::string name =
                way() + (datagrams ? ", UDP" : ", TCP") + (isBlocked ? ", blocked" : ", allowed");
            const char* protocol = datagrams ? "udp" : "tcp";
            const int port = nextPort();
            auto lender = Attacker::program(allowed, {"lend", protocol, std::to_string(port), way(),
                                                      (isBlocked ? blocked : allowed).string()});
            ASSERT_TRUE(lender->lineStartingWith("bound", programPatience)) << name << "\n"
                                                                            << lender->transcript();
            const RemotePeer remote(port);
            ASSERT_TRUE(eventually(
                [&] {
                    remote.send(datagrams);
                    return lender->lineStartingWith("got", 1).has_value();
                },
                hostPatience))
                << name << ": the allowed program's own flows arrive\n"
                << lender->transcript() << "\n"
                << extension->log();
            countLines(*lender, "got", 1); // what was on its way

            lender->send("lend");
            ASSERT_TRUE(lender->lineStartingWith("lent", programPatience)) << name << "\n"
                                                                           << lender->transcript();
            if (!isBlocked) {
                EXPECT_TRUE(eventually(
                    [&] {
                        remote.send(datagrams);
                        return lender->lineStartingWith("child got", 1).has_value();
                    },
                    hostPatience))
                    << name << "\n"
                    << lender->transcript() << "\n"
                    << extension->log();
                continue;
            }
            if (!withPrograms()) {
                // Without the BPF programs a new holder is seen by the census, at its age: rounds are sent until
                // they get nothing.
                ASSERT_TRUE(roundsUntilQuiet(
                    *lender, "child got", 3,
                    [&] {
                        for (int round = 0; round < 5; ++round) {
                            remote.send(datagrams);
                        }
                    },
                    hostPatience))
                    << name << "\n"
                    << extension->log();
            }
            for (int round = 0; round < 10; ++round) {
                remote.send(datagrams);
            }
            EXPECT_EQ(countLines(*lender, "child got", 3), 0) << name << "\n"
                                                              << lender->transcript() << "\n"
                                                              << extension->log();

            // The blocked program stays on the socket's record once it has let go: nothing more arrives for the
            // socket while it is open.
            lender->send("return");
            ASSERT_TRUE(lender->lineStartingWith("returned", programPatience)) << name << "\n"
                                                                               << lender->transcript();
            for (int round = 0; round < 10; ++round) {
                remote.send(datagrams);
            }
            EXPECT_EQ(countLines(*lender, "got", 3), 0) << name << ": once the other has gone\n"
                                                        << lender->transcript() << "\n"
                                                        << extension->log();
        }
    }
}

// An allowed program's UDP flow, and a blocked program's socket bound to the same address and port once the
// flow runs, which never sends: connected to the same server, of the same user (SO_REUSEPORT on both) or of
// another (SO_REUSEADDR on both, which lets any user share the port); or, beside an allowed socket that is
// not connected, not connected either. The kernel hands the server's answers to the later socket: the blocked
// program reads none of them (held back as they reach it), and the allowed program keeps getting them (the
// rider disconnected, the flow's answers steered to its own socket). A silent rider that is allowed too
// leaves the answers with the socket the flow was judged for. Without the BPF programs nothing tells
// whose answer is whose: the rider reads what the kernel hands it, as docs/kernel-filter.md says, and the
// figures are printed.
TEST_P(KernelRiders, ABlockedProgramRidingAnAllowedProgramsFlowReadsNoneOfItsAnswers) {
    LocalUdpServer server("127.0.0.1", true);
    constexpr int count = 200;
    struct Case {
        const char* name;
        RunAs owner; // of the allowed program; the rider is nobody
        const char* sharing;
        const char* connection; // both sockets'
        bool riderAllowed = false;
    };
    const Case cases[] = {
        {"a blocked program of the same user", RunAs::nobody, "reuseport", "connected"},
        {"a blocked program of another user", RunAs::testUser, "reuseaddr", "connected"},
        {"a blocked program's socket not connected, beside one not connected", RunAs::nobody, "reuseaddr",
         "unconnected"},
        {"an allowed program of the same user", RunAs::nobody, "reuseport", "connected", true},
    };

    for (const Case& c : cases) {
        const std::string port = std::to_string(nextPort());
        const std::string at = std::to_string(server.port());
        const auto flow = Attacker::program(
            allowed, {"converse", port, at, std::to_string(count), c.sharing, c.connection}, {}, c.owner);
        ASSERT_TRUE(flow->lineStartingWith("talking", programPatience)) << c.name << "\n"
                                                                        << flow->transcript() << "\n"
                                                                        << extension->log();
        const auto rider =
            Attacker::program(c.riderAllowed ? allowed : blocked, {"ride", port, at, c.sharing, c.connection});
        ASSERT_TRUE(rider->lineStartingWith("riding", programPatience)) << c.name << "\n"
                                                                        << rider->transcript();
        const auto said = flow->lineStartingWith("answered", programPatience);
        ASSERT_TRUE(said) << c.name << "\n" << flow->transcript();
        const int answered = std::atoi(said->c_str() + 9);
        const int ridden = countLines(*rider, "got", 1);
        const std::string figures = std::string(c.name) + ": the allowed program got " +
                                    std::to_string(answered) + " answers of " + std::to_string(count) +
                                    ", the rider " + std::to_string(ridden);
        std::cout << figures << (withPrograms() ? "" : ", without the BPF programs") << "\n";
        if (withPrograms()) {
            EXPECT_EQ(ridden, 0) << figures << "\n" << extension->log();
            EXPECT_GE(answered, count * 95 / 100) << figures << "\n" << extension->log();
        }
    }
}

// One user's processes holding 200,000 sockets (Unix socket pairs, then UDP sockets of the filtered
// namespace) leave another user's new receiver and listener served: the census lists only the sockets of the
// filter's own namespace that flows are judged for, each user's up to a share of its own, and a user past it
// has its own holds unlisted alone. How long the other user's first flows waited is printed. The crowd is a
// user's of its own: without the BPF programs its user's holds everywhere go unlisted, those of another test's
// programs running beside this one too.
TEST_P(KernelCrowds, OneUserHoldingManySocketsLeavesAnotherUsersReceiverAndListenerServed) {
    for (const char* kind : {"unix", "udp"}) {
        const auto crowd = Attacker::program(blocked, {"crowd", kind, "200000", "16"}, {}, RunAs::loneUser);
        const auto crowded = crowd->lineStartingWith("crowded", 2 * programPatience);
        ASSERT_TRUE(crowded) << kind << "\n" << crowd->transcript();
        ASSERT_GE(std::atoi(crowded->c_str() + 8), 200'000) << kind;
        for (const bool datagrams : {true, false}) {
            const std::string name = std::string(kind) + (datagrams ? ", UDP" : ", TCP");
            const int port = nextPort();
            const auto holder = Attacker::program(
                allowed, {"hide", datagrams ? "udp" : "tcp", std::to_string(port), "descriptor"}, {},
                RunAs::testUser);
            ASSERT_TRUE(holder->lineStartingWith("ready", programPatience)) << name << "\n"
                                                                            << holder->transcript();
            const RemotePeer remote(port);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(eventually(
                [&] {
                    remote.send(datagrams);
                    return holder->lineStartingWith("got", 1).has_value();
                },
                hostPatience))
                << name << "\n"
                << extension->log();
            std::cout << name << (withPrograms() ? " with" : " without")
                      << " the BPF programs: another user's " << (datagrams ? "receiver" : "listener")
                      << " served after "
                      << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                      << " s\n";
        }
    }
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
    std::string name = std::get<0>(info.param);
    std::erase(name, '-');
    return name + (std::get<1>(info.param) ? "WithBpf" : "WithoutBpf");
}

INSTANTIATE_TEST_SUITE_P(, KernelHiddenHolds,
                         ::testing::Combine(::testing::Values("descriptor", "ring", "registered-ring",
                                                              "in-flight", "thread"),
                                            ::testing::Bool()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(, KernelRiders,
                         ::testing::Combine(::testing::Values("connected"), ::testing::Bool()), caseName);
INSTANTIATE_TEST_SUITE_P(, KernelCrowds, ::testing::Combine(::testing::Values("crowd"), ::testing::Bool()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(, KernelTakenHolds,
                         ::testing::Combine(::testing::Values("inherit", "scm", "pidfd"), ::testing::Bool()),
                         caseName);

} // namespace
} // namespace halvern::testing
