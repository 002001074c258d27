// Receiving sockets held by two programs at once, under the kernel host in a network namespace of the test's
// own, with its BPF programs and without them: a blocked program's UDP socket or TCP listener left open in an
// allowed child (sleep) that the blocked program reads itself, and an allowed program's socket that a blocked
// child inherited. Copies of a program signed as an allowed and a blocked application run as nobody; the test
// sends datagrams and connects from this process. What arrives goes only where every holder may have it. Runs
// as root; skipped otherwise.
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/kernel-host/ProgramPairHost.h"
#include "tests/support/Eventually.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

class KernelInheritedSockets : public ProgramPairHost, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { startWithHolders("halvern-socket-inheritor", withPrograms()); }
    void TearDown() override { expectNothingLetThrough(); }

    bool withPrograms() const { return GetParam(); }
    int nextPort() { return ++lastPort; }

    int lastPort = 42000;
};

// A program makes a UDP socket (a TCP listener), starts sleep with it left open and reads it itself: a
// blocked program gets nothing, whichever of the two is seen holding it first; an allowed one gets what is
// sent, the allowed sleep holding the socket too.
TEST_P(KernelInheritedSockets, ABlockedProgramsSocketLeftOpenInAnAllowedChildGetsNothing) {
    for (const bool datagrams : {true, false}) {
        for (const bool blockedParent : {true, false}) {
            const std::string name =
                std::string(datagrams ? "UDP" : "TCP") + (blockedParent ? ", blocked" : ", allowed");
            const int port = nextPort();
            auto parent = Attacker::program(blockedParent ? blocked : allowed,
                                            {"left-open", datagrams ? "udp" : "tcp", std::to_string(port),
                                             blockedParent ? "15" : "300", "/usr/bin/sleep", "600"});
            ASSERT_TRUE(parent->lineStartingWith("ready", programPatience)) << name << "\n"
                                                                            << parent->transcript();
            const RemotePeer remote(port);
            if (blockedParent) {
                for (int round = 0; round < 10; ++round) {
                    remote.send(datagrams);
                }
                EXPECT_EQ(parent->lineStartingWith("received", programPatience), "received 0")
                    << name << "\n"
                    << parent->transcript() << "\n"
                    << extension->log();
            } else {
                // Its first flows wait while who it is is looked up.
                EXPECT_TRUE(eventually(
                    [&] {
                        remote.send(datagrams);
                        return parent->lineStartingWith("got", 1).has_value();
                    },
                    hostPatience))
                    << name << "\n"
                    << parent->transcript() << "\n"
                    << extension->log();
            }
        }
    }
}

// An allowed program's socket, on which a flow was let in, is left open in a blocked child that reads it
// while the program does not: soon after, nothing more arrives, neither on that flow nor on new ones (new
// connections to a listener), and nothing arrives once the program has ended the child either: the child stays
// on the socket's record while the socket is open.
TEST_P(KernelInheritedSockets, AnAllowedProgramsSocketThatABlockedChildInheritedGetsNothingMoreWhileItIsOpen) {
    for (const bool datagrams : {true, false}) {
        const std::string name = datagrams ? "UDP" : "TCP";
        const char* protocol = datagrams ? "udp" : "tcp";
        const int port = nextPort();
        auto lender = Attacker::program(
            allowed, {"lender", protocol, std::to_string(port), blocked.string(), "reader", protocol});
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

        lender->send("lend");
        ASSERT_TRUE(lender->lineStartingWith("lent", programPatience)) << name << "\n"
                                                                       << lender->transcript();
        // What the child reads until the holders have been looked at again, and for how long: settled once two
        // rounds in a row bring it nothing (on a busy machine a round may wait for a census a while).
        const auto lent = std::chrono::steady_clock::now();
        auto quiet = lent;
        int early = 0;
        int quietRounds = 0;
        const bool settled = eventually(
            [&] {
                if (quietRounds == 0) {
                    quiet = std::chrono::steady_clock::now();
                }
                for (int round = 0; round < 5; ++round) {
                    remote.send(datagrams);
                }
                const int read = countLines(*lender, "child got", 2);
                early += read;
                quietRounds = read == 0 ? quietRounds + 1 : 0;
                return quietRounds >= 2;
            },
            hostPatience);
        ASSERT_TRUE(settled) << name << ": the child read " << early << "\n" << extension->log();
        for (int round = 0; round < 20; ++round) {
            remote.send(datagrams);
        }
        EXPECT_EQ(countLines(*lender, "child got", 2), 0) << name << "\n" << extension->log();
        std::cout << name << (GetParam() ? " with" : " without")
                  << " the BPF programs: the blocked child read " << early
                  << " of what was sent in the first " << std::chrono::duration<double>(quiet - lent).count()
                  << " s after it came to hold the socket\n";

        // The child stays on the socket's record once it has gone: nothing more arrives for the socket while it
        // is open.
        lender->send("return");
        ASSERT_TRUE(lender->lineStartingWith("returned", programPatience)) << name << "\n"
                                                                           << lender->transcript();
        for (int round = 0; round < 10; ++round) {
            remote.send(datagrams);
        }
        EXPECT_EQ(countLines(*lender, "got", 3), 0) << name << ": once the child has gone\n"
                                                    << lender->transcript() << "\n"
                                                    << extension->log();
    }
}

INSTANTIATE_TEST_SUITE_P(, KernelInheritedSockets, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithBpf" : "WithoutBpf"); });

} // namespace
} // namespace halvern::testing
