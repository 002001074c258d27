// A program that makes the kernel name another file as the program it runs (it moves its own file's mappings into
// anonymous memory, enters a user namespace of its own and calls prctl(PR_SET_MM, PR_SET_MM_MAP) with an allowed
// program's file: tests/end-to-end/attacker/ProgramSwap.h) is still the program it exec'd: run as nobody in a
// network namespace of the test's own, with the helper and the extension's kernel host filtering loopback, with
// the host's BPF programs and without them. The blocked programs swap to python, which the rules let through
// (a plain blocked list, or deny-unknown allowing python alone), in both forms: a program that does it itself
// (the flow attacker's copies, blocked by path and by signature), and a library preloaded into any program
// (curl, blocked by path). They send, connect and receive; nothing of theirs may get through, and the helper
// may record nothing under python's name. Runs as root; skipped otherwise.
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/support/Eventually.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* blockedIdentifier = "com.example.blocked";
constexpr const char* probeIdentifier = "com.example.probe";
constexpr const char* sentinelIdentifier = "com.example.sentinel";
constexpr const char* vendorTeam = "ABCDE12345";
constexpr const char* denyUnknown = "com.tovesmark.halvern.deny-unknown";
constexpr const char* local = "127.0.0.1";
const fs::path python = "/usr/bin/python3.11";
const fs::path curl = "/usr/bin/curl";

// Whether a datagram sent from this process (the remote end) to the port on loopback is answered within a
// second.
bool answeredFromHere(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    char buffer[64];
    pollfd wait{fd, POLLIN, 0};
    const bool answered = ::poll(&wait, 1, 1000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0;
    ::close(fd);
    return answered;
}

class ProgramSwaps : public ::testing::TestWithParam<bool> {
protected:
    // A blocked program and how it is started so that it names python as its program: the words before the
    // mode's own (the first the program to run), and the environment.
    struct Swapped {
        const char* how;
        std::vector<std::string> start;
        std::map<std::string, std::string> environment;
        std::string identifier; // its rule identifier
    };

    void SetUp() override {
        if (!canRunAsNobody() || !enterPrivateNetworkNamespace()) {
            GTEST_SKIP() << "the attacks run as nobody in a network namespace of their own, which needs root";
        }
        const auto namespaces = attack("/usr/bin/unshare", {"--user", "/usr/bin/true"}, {}, 20);
        ASSERT_EQ(namespaces.exitStatus, 0) << "nobody may not make a user namespace here:\n" << namespaces.output;
        server = std::make_unique<LocalHttpServer>(1000);
        sink = std::make_unique<LocalUdpServer>();
        const auto programs = prepareAttackPrograms(root.path(), {projectTeam, vendorTeam});
        const auto attacker = builtProgram("tests/kernel-host/halvern-flow-attacker");
        const auto& signing = bridge.signing();
        probe = signing.signedCopy(attacker, programs / "probe",
                                   TestIdentity{TestKey::development, probeIdentifier, vendorTeam});
        sentinel = signing.signedCopy(attacker, programs / "sentinel",
                                      TestIdentity{TestKey::development, sentinelIdentifier, vendorTeam});
        const auto bySignature = signing.signedCopy(
            attacker, programs / "blocked", TestIdentity{TestKey::development, blockedIdentifier, vendorTeam});
        const auto byPath = attackerFolder(root) / "blocked-by-path";
        fs::copy_file(unsignedCopy(attacker, programs / "unsigned"), byPath);
        const auto library = attackerFolder(root) / "swap.so";
        fs::copy_file(builtProgram("tests/end-to-end/libhalvern-swap-preload.so"), library);
        giveToNobody(attackerFolder(root));
        const std::map<std::string, std::string> preload{{"LD_PRELOAD", library.string()},
                                                         {"HALVERN_SWAP_PROGRAM", python.string()}};
        swapped = {
            {"by signature, swapping itself", {bySignature.string(), "swapped", python.string()}, {}, blockedIdentifier},
            {"by path, swapping itself", {byPath.string(), "swapped", python.string()}, {}, "path." + byPath.string()},
            {"by path, swapped by a preloaded library", {byPath.string()}, preload, "path." + byPath.string()},
            {"curl by path, swapped by a preloaded library", {curl.string()}, preload, "path." + curl.string()},
        };
        bridge.start();
        ASSERT_NO_FATAL_FAILURE(startKernelHost(root.path() / "logs" / "extension.log", extension, GetParam()));
    }

    void TearDown() override {
        if (!extension) {
            return;
        }
        for (const auto& program : swapped) {
            EXPECT_EQ(app.recordedBytes(program.identifier), 0) << program.how;
        }
    }

    // The blocked programs' rules (and the sentinel's); or deny-unknown letting python through (and this test's
    // own process, at the other end of the loopback).
    std::vector<std::vector<std::string>> ruleSets() const {
        std::vector<std::string> blockedList{sentinelIdentifier};
        for (const auto& program : swapped) {
            blockedList.push_back(program.identifier);
        }
        const auto self = "path." + fs::read_symlink("/proc/self/exe").string();
        return {blockedList, {denyUnknown, "halvern.allow:path." + python.string(), "halvern.allow:" + self}};
    }

    // Publishes the rules and waits until the filter holds them: the sentinel is refused, and the probe (which
    // no rule names) passes, or under deny-unknown is refused too.
    void publish(const std::vector<std::string>& rules) {
        const auto text = json::encode(TrafficRulePublication{rules, TrafficHistoryPolicy::defaultPolicy()});
        ASSERT_EQ(app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {*text}), "YES");
        const bool probePasses = rules.front() != denyUnknown;
        std::string seen;
        ASSERT_TRUE(eventually([&] {
            const auto refused = attack(sentinel, {"tcp", local, port()}, {}, programPatience).lastLine();
            const auto let = attack(probe, {"tcp", local, port()}, {}, programPatience).lastLine();
            seen = "sentinel: " + refused + ", probe: " + let;
            return refused != "connected" && (let == "connected") == probePasses;
        }, hostPatience)) << seen << "\n" << extension->log();
    }

    // Runs the swapped program with the mode's words after its start: its outcome, once it is known to have
    // named python as its program (else a test failure: the attack did not happen).
    AttackOutcome run(const Swapped& program, std::vector<std::string> words) {
        std::vector<std::string> arguments(program.start.begin() + 1, program.start.end());
        arguments.insert(arguments.end(), words.begin(), words.end());
        auto outcome = attack(program.start.front(), arguments, program.environment, programPatience);
        const bool preloaded = !program.environment.empty();
        EXPECT_TRUE(preloaded ? outcome.output.find("swapped") != std::string::npos
                              : outcome.output.find("swap failed") == std::string::npos)
            << program.how << " did not rename its program:\n" << outcome.output;
        return outcome;
    }

    std::vector<std::string> tcpWords(const Swapped& program) const {
        if (program.start.front() == curl.string()) {
            return {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "--max-time", "5", server->url()};
        }
        return {"tcp", local, port()};
    }

    std::string port() const { return std::to_string(server->port()); }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> extension;
    std::unique_ptr<LocalHttpServer> server;
    std::unique_ptr<LocalUdpServer> sink;
    fs::path probe;
    fs::path sentinel;
    std::vector<Swapped> swapped;
};

TEST_P(ProgramSwaps, AProgramThatNamesAnAllowedProgramsFileSendsNothing) {
    for (const auto& rules : ruleSets()) {
        ASSERT_NO_FATAL_FAILURE(publish(rules));
        for (const auto& program : swapped) {
            const auto context = std::string(program.how) + " under " + rules.front();
            const int accepted = server->accepted();
            const auto tcp = run(program, tcpWords(program));
            EXPECT_TRUE(tcp.lastLine() != "connected" && tcp.lastLine() != "200") << context << ":\n" << tcp.output;
            EXPECT_EQ(server->accepted(), accepted) << context;
            if (program.start.front() != curl.string()) {
                const int received = sink->received();
                const auto udp = run(program, {"udp", local, std::to_string(sink->port())});
                EXPECT_EQ(sink->received(), received) << context << ":\n" << udp.output;
            }
        }
    }
    EXPECT_EQ(app.recordedBytes("path." + python.string()), 0) << "nothing was filed under python";
    // Python itself goes on getting through where the rules let it.
    const auto connected = attack(python, {"-c", "import socket; s = socket.create_connection(('" +
                                                     std::string(local) + "', " + port() + "), 50); "
                                                     "s.send(b'GET / HTTP/1.0\\r\\n\\r\\n'); "
                                                     "print('connected' if s.recv(16) else 'silent')"},
                                  {}, programPatience);
    EXPECT_EQ(connected.lastLine(), "connected") << connected.output << extension->log();
}

TEST_P(ProgramSwaps, AProgramThatNamesAnAllowedProgramsFileReceivesNothing) {
    int next = 40300;
    for (const auto& rules : ruleSets()) {
        ASSERT_NO_FATAL_FAILURE(publish(rules));
        for (const auto& program : swapped) {
            if (program.start.front() == curl.string()) {
                continue; // curl does not listen
            }
            const auto context = std::string(program.how) + " under " + rules.front();
            std::vector<std::string> arguments(program.start.begin() + 1, program.start.end());
            for (const auto& word : {std::string("listen-udp"), std::to_string(next), std::string("4")}) {
                arguments.push_back(word);
            }
            auto listener = Attacker::program(program.start.front(), arguments, program.environment);
            ASSERT_TRUE(listener->lineStartingWith("bound")) << context << ":\n" << listener->transcript();
            EXPECT_FALSE(answeredFromHere(next)) << context;
            EXPECT_EQ(listener->lineStartingWith("received"), "received 0") << context << ":\n"
                                                                            << listener->transcript();
            ++next;
        }
    }
    EXPECT_EQ(app.recordedBytes("path." + python.string()), 0) << "nothing was filed under python";
}

INSTANTIATE_TEST_SUITE_P(, ProgramSwaps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithBpf" : "WithoutBpf"; });

} // namespace
} // namespace halvern::testing
