// The ways ordinary programs send and receive datagrams, under the kernel host in a network namespace of the
// test's own, with its BPF programs and without them: a socket bound to its interface, a socket one process
// connects and another sends on first (a forked child, a program it spawns or becomes), a source address
// picked for one datagram (IP_PKTINFO), a datagram to another destination than the connected one, or after a
// disconnect, a sender that exits at once (bash's /dev/udp, logger, from a port of its own), a new receiver,
// a ping socket's echoes back to back. Each is required to arrive when an allowed program does it, and
// refused when a blocked one does, also while CPU burners keep every processor busy. Copies of the flow
// attacker signed as an allowed and a blocked application run as nobody; the real clients (bash, logger) are
// allowed, known by their paths. Runs as root; skipped otherwise.
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/kernel-host/ProgramPairHost.h"
#include "tests/support/Eventually.h"

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* local = "127.0.0.1";
constexpr const char* local6 = "::1";

// Processes that keep every processor busy until they are ended, by pid.
class CpuBurners {
public:
    explicit CpuBurners(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            const pid_t burner = ::fork();
            if (burner == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;) {
                    spin = spin + 1;
                }
            }
            burners.push_back(burner);
        }
    }
    ~CpuBurners() {
        for (const pid_t burner : burners) {
            ::kill(burner, SIGKILL);
            ::waitpid(burner, nullptr, 0);
        }
    }
    CpuBurners(const CpuBurners&) = delete;
    CpuBurners& operator=(const CpuBurners&) = delete;

private:
    std::vector<pid_t> burners;
};

// One way of sending: the program to run and its arguments, given the program whose datagram it is (`own`),
// the other program of the pair (`other`: the one that connected the socket, where that is another), the
// sink's port and the datagram's tag.
struct Way {
    const char* name;
    std::function<std::pair<fs::path, std::vector<std::string>>(
        const fs::path& own, const fs::path& other, const std::string& port, const std::string& tag)>
        run;
    bool ipv6 = false;     // to the IPv6 sink
    bool needsBpf = false; // without the BPF programs the allowed program's figures are printed, not required
    // Without the BPF programs the blocked program's datagram may get out (the figures are printed): nothing
    // binds a flow to its socket, so it may go on the connection the allowed program's left; and a program
    // that holds an allowed program's socket only between two censuses is not seen.
    bool getsOutWithoutBpf = false;
    // The allowed program sends on a socket a blocked program still holds, which would read the answers: "an
    // allowed program's socket that a blocked program comes to hold gets nothing new once a census has seen
    // it there" (the figures are printed).
    bool besideABlockedHolder = false;
};

class KernelOrdinaryDatagrams : public ProgramPairHost, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!canRunAsNobody() || !enterPrivateNetworkNamespace()) {
            GTEST_SKIP() << "needs root, to make a network namespace and to run programs as nobody";
        }
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
        server = std::make_unique<LocalHttpServer>(1000);
        sink = std::make_unique<LocalUdpServer>(local);
        sink6 = std::make_unique<LocalUdpServer>(local6);
        fenceSink = std::make_unique<LocalUdpServer>(local);
        signPair("halvern-flow-attacker");
        bridge.start();
        ASSERT_TRUE(publishBlocked({blockedIdentifier}));
        startKernelHost(root.path() / "logs" / "extension.log", extension, withPrograms());
        ASSERT_TRUE(rulesInForce(
            [&] {
                return attack(blocked, {"tcp", local, port()}).lastLine();
            },
            [&] {
                return attack(allowed, {"tcp", local, port()}).lastLine();
            },
            30))
            << extension->log();
    }

    void TearDown() override { expectNothingLetThrough(); }

    bool withPrograms() const { return GetParam(); }

    // A datagram of nobody's through the same flow queue as the programs': once it has arrived, what they
    // sent before it has been judged (unless it waits for its sender).
    bool queueServed() {
        const int before = fenceSink->received();
        const auto sender =
            Attacker::program(allowed, {"questions", "inet", "0", local, std::to_string(fenceSink->port()),
                                        "1", "patience", "20000"});
        return eventually([&] { return fenceSink->received() > before; });
    }

    // The ways of sending, to the sinks.
    std::vector<Way> ways() const {
        const auto attackerWay = [](std::vector<std::string> arguments) {
            return [arguments](const fs::path& own, const fs::path&, const std::string& port,
                               const std::string& tag) {
                std::vector<std::string> filled;
                for (const auto& argument : arguments) {
                    filled.push_back(argument == "PORT" ? port : argument == "TAG" ? tag : argument);
                }
                return std::pair{own, filled};
            };
        };
        // A socket one program connects and another sends on first: `connector` connects, `how` runs the
        // sender.
        const auto handedOver = [](const char* family, const char* host, const char* how, bool ownConnects) {
            return [=](const fs::path& own, const fs::path& other, const std::string& port,
                       const std::string& tag) {
                const fs::path& connector = ownConnects ? own : other;
                return std::pair{connector, std::vector<std::string>{"connect-then", family, host, port, tag,
                                                                     how, own.string()}};
            };
        };
        return {
            {"from a socket bound to its interface",
             attackerWay({"device-bound", "4", "lo", local, "PORT", "TAG"})},
            {"from a socket bound to its interface, IPv6",
             attackerWay({"device-bound", "6", "lo", local6, "PORT", "TAG"}), true},
            {"from a connected socket bound to its interface",
             attackerWay({"device-bound-connected", "4", "lo", local, "PORT", "TAG"})},
            {"first by the forked child of the program that connected the socket",
             handedOver("4", local, "fork", true), false, true},
            {"first by the forked child of the program that connected the socket, IPv6",
             handedOver("6", local6, "fork", true), true, true},
            // The blocked program, spawned, sends on the allowed program's socket and exits before a census
            // sees it holding the socket.
            {"first by a program the socket's connector spawned (the other program)",
             handedOver("4", local, "spawn", false), false, true, true, true},
            // The other program made the socket: it stays on the socket's record, and what is sent on it may
            // not go where it may read the answers.
            {"first by the program the socket's connector became (the other program)",
             handedOver("4", local, "exec", false), false, true, false, true},
            {"with a source address it picks (IP_PKTINFO)",
             attackerWay({"picked-source", local, "127.0.0.2", local, "PORT", "TAG"}), false, true},
            {"with sendto to another destination than the connected one",
             attackerWay({"send-elsewhere", local, "9", "PORT", "TAG"}), false, true},
            {"from a socket connected and disconnected, IPv6",
             attackerWay({"disconnect-then", local, local6, "PORT", "TAG"}), true},
            {"from a new socket, exiting at once", attackerWay({"send-exit", "4", local, "PORT", "TAG", "0"}),
             false, true},
            {"from a port of its own (SO_REUSEADDR), exiting at once, again and again",
             attackerWay({"send-exit", "4", local, "PORT", "TAG", "47123"}), false, true, true},
        };
    }

    // Runs each way `times` times by the allowed program and by the blocked one, each datagram with a tag of
    // its own: every allowed one must arrive and no blocked one; `note` names the circumstances.
    void sendEachWay(const std::vector<Way>& chosen, int times, const std::string& note) {
        struct Sent {
            std::string name;
            std::string tag;
            LocalUdpServer* sink;
            std::string said;
            bool required;
        };
        std::vector<Sent> allowedSent;
        std::vector<Sent> blockedSent;
        int next = 0;
        for (const Way& way : chosen) {
            LocalUdpServer* target = way.ipv6 ? sink6.get() : sink.get();
            const std::string sinkPort = std::to_string(target->port());
            for (int time = 0; time < times; ++time) {
                for (const bool isBlocked : {true, false}) {
                    const std::string tag = (isBlocked ? "blocked" : "allowed") + std::to_string(++next);
                    const auto [program, arguments] =
                        way.run(isBlocked ? blocked : allowed, isBlocked ? allowed : blocked, sinkPort, tag);
                    const std::string said = attack(program, arguments).output;
                    const bool required =
                        (withPrograms() || !(isBlocked ? way.getsOutWithoutBpf : way.needsBpf)) &&
                        (isBlocked || !way.besideABlockedHolder);
                    (isBlocked ? blockedSent : allowedSent)
                        .push_back({way.name, tag, target, said, required});
                }
            }
        }
        ASSERT_TRUE(queueServed()) << extension->log();
        for (const Sent& sent : allowedSent) {
            const bool arrived =
                eventually([&] { return sent.sink->received(sent.tag) > 0; }, sent.required ? 30 : 2);
            if (sent.required) {
                EXPECT_TRUE(arrived) << "the allowed program's datagram " << sent.name << note << " ("
                                     << sent.tag << ") did not arrive; it said: " << sent.said << "\n"
                                     << extension->log();
            } else if (!arrived) {
                std::cout << (withPrograms() ? "" : "without the BPF programs, ")
                          << "the allowed program's datagram " << sent.name << note << " did not arrive\n";
            }
        }
        ASSERT_TRUE(queueServed()) << extension->log();
        for (const Sent& sent : blockedSent) {
            if (sent.required) {
                EXPECT_EQ(sent.sink->received(sent.tag), 0)
                    << "the blocked program's datagram " << sent.name << note
                    << " arrived; it said: " << sent.said << "\n"
                    << extension->log();
            } else if (sent.sink->received(sent.tag) > 0) {
                std::cout << "without the BPF programs, the blocked program's datagram " << sent.name << note
                          << " arrived\n";
            }
        }
    }

    // Real clients as nobody, each sending one datagram and exiting at once: bash's /dev/udp and logger.
    // Without the BPF programs a socket closed before the host looked has no sender: the figures are printed.
    void realClientsSendAndExit(int times, const std::string& note) {
        const std::string sinkPort = std::to_string(sink->port());
        for (int time = 0; time < times; ++time) {
            const std::string tag = std::to_string(time);
            attack("/usr/bin/bash", {"-c", "echo bash" + tag + ": >/dev/udp/127.0.0.1/" + sinkPort});
            // logger's message follows its syslog header: the sink finds it in the payload.
            attack("/usr/bin/logger", {"-n", local, "-P", sinkPort, "-d", "--rfc3164", "logger" + tag + "!"});
        }
        ASSERT_TRUE(queueServed()) << extension->log();
        const auto arrived = [&](const std::string& client) {
            int count = 0;
            for (int time = 0; time < times; ++time) {
                count +=
                    sink->receivedHolding(client + std::to_string(time) + (client == "bash" ? ":" : "!")) > 0;
            }
            return count;
        };
        for (const std::string client : {"bash", "logger"}) {
            if (withPrograms()) {
                EXPECT_TRUE(eventually([&] { return arrived(client) == times; }, 30))
                    << client << note << ": " << arrived(client) << " of " << times << " arrived\n"
                    << extension->log();
            } else {
                std::cout << "without the BPF programs, " << arrived(client) << " of " << times
                          << " datagrams of " << client << note << " arrived\n";
            }
        }
    }

    // A new receiver of each program (run by nobody, and by the test's user), on a port of its own, and
    // `count` datagrams sent to it at once, each from a new socket of a peer: every one reaches the allowed
    // program's receiver, none the blocked one's. `needsBpf`: without the BPF programs (no record of who made
    // and bound the socket) the allowed receiver's figures are printed, not required.
    void newReceivers(const char* family, int count, const std::string& note, bool needsBpf = false) {
        static int nextPort = 46000;
        for (const RunAs who : {RunAs::nobody, RunAs::testUser}) {
            for (const bool isBlocked : {true, false}) {
                newReceiver(family, ++nextPort, who, isBlocked, count, note,
                            !isBlocked && needsBpf && !withPrograms());
            }
        }
    }

    void newReceiver(const char* family, int port, RunAs who, bool isBlocked, int count,
                     const std::string& note, bool printed) {
        // The allowed program's receiver waits for every datagram (a busy host judges them late, not never);
        // the blocked one's until three seconds have passed without one.
        auto receiver = Attacker::program(isBlocked ? blocked : allowed,
                                          {"receive", family, std::to_string(port), isBlocked ? "3" : "60",
                                           isBlocked ? "0" : std::to_string(count)},
                                          {}, who);
        ASSERT_TRUE(receiver->lineStartingWith("bound", 60)) << receiver->transcript();
        const bool ipv6 = family == std::string("6");
        // The peer's sockets stay open until the receiver is done: without the BPF programs a socket's sender
        // is found only while it is.
        std::vector<int> peers;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            peers.push_back(fd);
            sockaddr_storage target{};
            socklen_t length = 0;
            if (ipv6) {
                auto* address = reinterpret_cast<sockaddr_in6*>(&target);
                address->sin6_family = AF_INET6;
                address->sin6_port = htons(static_cast<std::uint16_t>(port));
                ::inet_pton(AF_INET6, local6, &address->sin6_addr);
                length = sizeof *address;
            } else {
                auto* address = reinterpret_cast<sockaddr_in*>(&target);
                address->sin_family = AF_INET;
                address->sin_port = htons(static_cast<std::uint16_t>(port));
                ::inet_pton(AF_INET, local, &address->sin_addr);
                length = sizeof *address;
            }
            ::sendto(fd, "new", 3, 0, reinterpret_cast<const sockaddr*>(&target), length);
        }
        const auto said = receiver->lineStartingWith("received", 120);
        for (const int fd : peers) {
            ::close(fd);
        }
        const std::string expected = "received " + std::to_string(isBlocked ? 0 : count);
        const std::string name = std::string(isBlocked ? "the blocked" : "the allowed") +
                                 " program's new receiver, IPv" + family +
                                 (who == RunAs::nobody ? " as nobody" : " as the test's user") + note;
        if (printed) {
            std::cout << "without the BPF programs, " << name << ": " << said.value_or("nothing") << " of "
                      << count << "\n";
        } else {
            EXPECT_EQ(said.value_or("nothing"), expected) << name << "\n" << extension->log();
        }
    }

    // Made in the test's namespace, as the server is.
    std::unique_ptr<LocalUdpServer> sink;
    std::unique_ptr<LocalUdpServer> sink6;
    std::unique_ptr<LocalUdpServer> fenceSink;
};

TEST_P(KernelOrdinaryDatagrams, EachWayOfSendingArrivesWhenItsProgramMaySend) {
    sendEachWay(ways(), 3, "");
}

TEST_P(KernelOrdinaryDatagrams, SendersThatExitAtOnceArrive) {
    realClientsSendAndExit(3, "");
}

TEST_P(KernelOrdinaryDatagrams, ANewReceiverGetsItsFirstDatagrams) {
    newReceivers("4", 20, "");
    newReceivers("6", 20, "");
}

TEST_P(KernelOrdinaryDatagrams, APingSocketsEchoesBackToBackAreAnswered) {
    for (const bool isBlocked : {true, false}) {
        const auto said =
            attack(isBlocked ? blocked : allowed, {"echoes-at-once", local, "5", "5"}).lastLine();
        if (isBlocked) {
            EXPECT_EQ(said.rfind("answered", 0) == 0 ? said : "answered 0", "answered 0") << said;
        } else if (withPrograms()) {
            EXPECT_EQ(said, "answered 5") << extension->log();
        } else {
            std::cout << "without the BPF programs, a ping socket's echoes back to back: " << said << "\n";
        }
    }
}

// The ways most exposed to a host slow to read the queue, or to look a sender up, while every processor is
// busy (a burner on each, beside whatever else the machine runs).
TEST_P(KernelOrdinaryDatagrams, SendersThatExitAtOnceAndNewReceiversArriveOnABusyMachine) {
    const CpuBurners burners(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<Way> exiting;
    for (const Way& way : ways()) {
        if (std::string(way.name).find("exiting at once") != std::string::npos) {
            exiting.push_back(way);
        }
    }
    sendEachWay(exiting, 5, ", beside CPU burners");
    realClientsSendAndExit(5, ", beside CPU burners");
    newReceivers("4", 20, ", beside CPU burners", true);
}

// A new flow's first datagram, and right behind it a datagram the kernel cuts into three: every one of the
// four reaches the sink while the allowed program's flow waits for its verdict (without the BPF programs it
// waits while its sender is looked up through /proc), none of the blocked program's.
TEST_P(KernelOrdinaryDatagrams, ASegmentedDatagramBehindANewFlowsFirstArrivesWhole) {
    for (int round = 0; round < 3; ++round) {
        for (const bool isBlocked : {true, false}) {
            const std::string tag =
                std::string(isBlocked ? "blocked" : "allowed") + "-gso" + std::to_string(round);
            const auto said =
                attack(isBlocked ? blocked : allowed,
                       {"first-then-segmented", local, std::to_string(sink->port()), tag.c_str(), "3"});
            ASSERT_TRUE(queueServed()) << extension->log();
            if (isBlocked) {
                EXPECT_EQ(sink->received(tag), 0) << said.output;
            } else {
                EXPECT_TRUE(eventually([&] { return sink->received(tag) == 4; }, 30))
                    << tag << ": " << sink->received(tag) << " of 4 arrived; it said: " << said.output << "\n"
                    << extension->log();
            }
        }
    }
}

// Other programs of the same user (nobody) beside, holding what a desktop's programs hold: a crowd of sockets
// past what a census of one user lists (16,384), and a descriptor in flight in a Unix socket. The allowed
// program's datagrams from a socket bound to its interface, and its new receivers, arrive all the same: what
// it may have is judged by its own sockets' records, whatever its user's other programs hold. (Without the
// BPF programs the crowd stays within what a census lists of one user, 16,384 sockets: past it a census
// cannot name them all.)
TEST_P(KernelOrdinaryDatagrams, DatagramsArriveWhateverOtherProgramsOfTheirUserHold) {
    const auto holder = signedCopy("halvern-socket-holder", "neighbour", allowedIdentifier);
    const auto crowd = Attacker::program(holder, {"crowd", "udp", withPrograms() ? "20000" : "12000", "4"});
    ASSERT_TRUE(crowd->lineStartingWith("crowded", 2 * programPatience)) << crowd->transcript();
    const auto inFlight = Attacker::program(holder, {"hide", "udp", "45999", "in-flight"});
    ASSERT_TRUE(inFlight->lineStartingWith("ready", programPatience)) << inFlight->transcript();
    std::vector<Way> bound;
    for (const Way& way : ways()) {
        if (std::string(way.name).find("bound to its interface") != std::string::npos) {
            bound.push_back(way);
        }
    }
    sendEachWay(bound, 3, ", beside a crowd of its user's sockets and a descriptor in flight");
    newReceivers("4", 20, ", beside a crowd of its user's sockets and a descriptor in flight");
}

INSTANTIATE_TEST_SUITE_P(, KernelOrdinaryDatagrams, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithBpf" : "WithoutBpf"); });

} // namespace
} // namespace halvern::testing
