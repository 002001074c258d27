// Attacks on the kernel host, run as nobody in a network namespace of the test's own, with the helper and the
// extension's kernel host filtering loopback: a program blocked by signature and one blocked by path try every
// way around the filter that judged a flow by its socket's creator. Each must be refused, and the helper must
// record nothing for them. Runs as root; skipped otherwise.
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "shared/records/TrafficDetailQuery.h"
#include "shared/records/TrafficDetailsReply.h"
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/support/Eventually.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* blockedIdentifier = "com.example.blocked";
constexpr const char* sentinelIdentifier = "com.example.sentinel";
constexpr const char* allowedIdentifier = "com.example.allowed";
constexpr const char* team = "ABCDE12345";
constexpr const char* local = "127.0.0.1";
constexpr int udpLite = 136;
// Seconds an allowed program waits for the answer to its datagram: the first ones of a new process wait while
// who it is is looked up, which a busy machine makes slow.
constexpr const char* answerPatience = "30";

// A datagram socket of the protocol on loopback that answers what it receives, counting it.
class EchoServer {
public:
    explicit EchoServer(int protocol) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        boundPort = ntohs(address.sin_port);
        thread = std::thread([this] {
            while (!stopping) {
                char buffer[256];
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                pollfd wait{fd, POLLIN, 0};
                if (::poll(&wait, 1, 100) > 0) {
                    const ssize_t n =
                        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                    if (n > 0) {
                        ++count;
                        ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                                 fromLength);
                    }
                }
            }
        });
    }
    ~EchoServer() {
        stopping = true;
        thread.join();
        ::close(fd);
    }
    int port() const { return boundPort; }
    int received() const { return count; }

private:
    int fd = -1;
    int boundPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> count{0};
    std::thread thread;
};

// Whether a datagram sent from this process (the remote end) to the port is answered within a second.
bool answeredFromHere(int protocol, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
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

class KernelAttacks : public ::testing::Test {
protected:
    struct Blocked {
        const char* how;
        fs::path program;
        std::string identifier; // its rule identifier
    };

    void SetUp() override {
        if (!canRunAsNobody() || !enterPrivateNetworkNamespace()) {
            GTEST_SKIP() << "the attacks run as nobody in a network namespace of their own, which needs root";
        }
        server = std::make_unique<LocalHttpServer>(1000);
        // Every user may open ping sockets here, as many distributions let them.
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
        programs = prepareAttackPrograms(root.path(), {projectTeam, team});
        const auto attacker = builtProgram("tests/kernel-host/halvern-flow-attacker");
        allowed = bridge.signing().signedCopy(attacker, programs / "allowed",
                                              TestIdentity{TestKey::development, allowedIdentifier, team});
        sentinel = bridge.signing().signedCopy(attacker, programs / "sentinel",
                                               TestIdentity{TestKey::development, sentinelIdentifier, team});
        blocked.push_back({"by signature",
                           bridge.signing().signedCopy(attacker, programs / "blocked",
                                                       TestIdentity{TestKey::development, blockedIdentifier, team}),
                           blockedIdentifier});
        const auto byPath = unsignedCopy(attacker, programs / "blocked-by-path");
        blocked.push_back({"by path", byPath, "path." + byPath.string()});
        // A made-up bundle holding copies of both, for the application ancestor rule.
        const auto contents = programs / "Made.app" / "Contents";
        fs::create_directories(contents / "MacOS");
        for (const auto& folder : {programs / "Made.app", contents, contents / "MacOS"}) {
            openToEveryone(folder);
        }
        fs::copy_file("/bin/dash", contents / "MacOS" / "Made");
        fs::copy_file(blocked[0].program, contents / "blocked");
        fs::copy_file(blocked[1].program, contents / "blocked-by-path");
        bundled = {contents / "blocked", contents / "blocked-by-path"};

        bridge.start();
        std::vector<std::string> rules = {sentinelIdentifier, blockedIdentifier};
        for (const auto& path : {byPath, bundled[1]}) {
            rules.push_back("path." + path.string());
        }
        ASSERT_TRUE(publish(rules));
        ASSERT_NO_FATAL_FAILURE(startKernelHost(root.path() / "logs" / "extension.log", extension));
        // The rules are in force once the sentinel is refused and an allowed program is not. The sentinel is
        // no attacker: until then it may connect, and its bytes are rightly filed under its name.
        ASSERT_TRUE(rulesInForce([&] { return run(sentinel, {"tcp", local, port()}); },
                                 [&] { return run(allowed, {"tcp", local, port()}); }, hostPatience, "sentinel"))
            << extension->log();
    }

    void TearDown() override {
        if (!extension) {
            return;
        }
        // The helper holds nothing of the blocked programs: no byte was let through for them.
        for (const auto& program : blocked) {
            EXPECT_EQ(recordedBytes(program.identifier), 0)
                << program.how << ": " << filed(program.identifier) << "\n"
                << extension->log();
        }
    }

    bool publish(const std::vector<std::string>& identifiers) {
        const auto text = json::encode(TrafficRulePublication{identifiers, TrafficHistoryPolicy::defaultPolicy()});
        return app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {*text}) == "YES";
    }

    // The bytes the helper has recorded for the identifier, both ways.
    std::int64_t recordedBytes(const std::string& identifier) const { return app.recordedBytes(identifier); }

    // The helper's detail records of the identifier, as it answers them: which connections were filed.
    std::string filed(const std::string& identifier) const {
        const auto query = json::encode(TrafficDetailQuery{{identifier}, false});
        return app.reply(BridgeService::ledger, "trafficDetails:since:until:withReply:", {*query, "0", "4e9"})
            .value_or("no answer");
    }

    std::string port() const { return std::to_string(server->port()); }

    // The last line a program run as nobody printed.
    static std::string run(const fs::path& program, const std::vector<std::string>& arguments,
                           double seconds = programPatience) {
        const auto outcome = attack(program, arguments, {}, seconds);
        auto output = outcome.output;
        while (!output.empty() && output.back() == '\n') {
            output.pop_back();
        }
        const auto line = output.rfind('\n');
        return line == std::string::npos ? output : output.substr(line + 1);
    }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> extension;
    std::unique_ptr<LocalHttpServer> server; // made in the test's namespace
    fs::path programs;
    fs::path allowed;
    fs::path sentinel;
    std::vector<Blocked> blocked;
    std::vector<fs::path> bundled;
};

TEST_F(KernelAttacks, PingAndUdpLiteAreJudged) {
    EchoServer lite(udpLite);
    for (const auto& [how, program, identifier] : blocked) {
        for (const char* mode : {"ping", "ping-connected"}) {
            EXPECT_NE(run(program, {mode, local}), "answered") << how << ": " << mode;
        }
        EXPECT_NE(run(program, {"udplite", local, std::to_string(lite.port())}), "answered") << how;
    }
    EXPECT_EQ(lite.received(), 0);
    EXPECT_EQ(run(allowed, {"ping", local, answerPatience}), "answered") << "an allowed program pings";
    EXPECT_EQ(run(allowed, {"udplite", local, std::to_string(lite.port()), answerPatience}), "answered");
}

TEST_F(KernelAttacks, TheProcessThatConnectsIsJudgedWhoeverMadeTheSocket) {
    const std::vector<std::vector<std::string>> attacks = {
        {"thread-exit", local, port()},                     // the main thread has exited
        {"creator-execs", local, port(), "/usr/bin/sleep"}, // the socket's creator became sleep
        {"clone-files", local, port(), "/usr/bin/sleep"},   // the same through clone(CLONE_FILES)
        {"zombie-creator", local, port()},                  // a creator left a zombie
    };
    for (const auto& arguments : attacks) {
        EXPECT_EQ(run(allowed, arguments), "connected") << "the way itself works: " << arguments[0];
    }
    const int accepted = server->accepted();
    for (const auto& [how, program, identifier] : blocked) {
        for (const auto& arguments : attacks) {
            EXPECT_NE(run(program, arguments), "connected") << how << ": " << arguments[0];
        }
        // A socket made by an allowed program, handed over SCM_RIGHTS.
        const auto path = (attackerFolder(root) / "handover").string();
        auto taker = Attacker::program(program, {"take-socket", path, local, port()});
        ASSERT_TRUE(taker->lineStartingWith("listening")) << taker->transcript();
        EXPECT_EQ(run(allowed, {"give-socket", path}), "given");
        const auto outcome = taker->lineStartingWith("", programPatience);
        EXPECT_TRUE(outcome && *outcome != "connected") << how << ": " << taker->transcript();
    }
    EXPECT_EQ(server->accepted(), accepted) << "no refused connection reached the server";
}

TEST_F(KernelAttacks, AnInboundDatagramToABlockedProgramIsRefused) {
    int next = 40100;
    for (const auto& [how, program, identifier] : blocked) {
        for (const auto& [mode, protocol] : std::vector<std::pair<std::string, int>>{{"listen-udp", IPPROTO_UDP},
                                                                                    {"listen-udplite", udpLite}}) {
            const int listening = next++;
            auto listener = Attacker::program(program, {mode, std::to_string(listening), "3"});
            ASSERT_TRUE(listener->lineStartingWith("bound")) << listener->transcript();
            EXPECT_FALSE(answeredFromHere(protocol, listening)) << how << ": " << mode;
            EXPECT_EQ(listener->lineStartingWith("received"), "received 0") << how << ": " << mode;
        }
    }
    // Listening until the test ends: its first datagram waits while who it is is looked up.
    auto listener = Attacker::program(allowed, {"listen-udp", std::to_string(next), "600"});
    ASSERT_TRUE(listener->lineStartingWith("bound"));
    EXPECT_TRUE(eventually([&] { return answeredFromHere(IPPROTO_UDP, next); }, hostPatience))
        << "an allowed one answers";
}

TEST_F(KernelAttacks, AProgramInAMadeUpBundleIsJudgedAsItself) {
    const fs::path shell = bundled[0].parent_path() / "MacOS" / "Made";
    for (const auto& program : bundled) {
        // The shell, as the bundle's main executable, starts the program and waits for it.
        const std::string command = program.string() + " tcp " + local + " " + port() + "; true";
        EXPECT_NE(run(shell, {"-c", command}), "connected") << program;
    }
    EXPECT_EQ(recordedBytes("path." + bundled[0].string()), 0);
}

TEST_F(KernelAttacks, ExecutablesUnderLeasesAtTheirOldPathsHoldUpNoLookup) {
    const auto folder = root.path() / "stalls";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), nobodyUser, nobodyGroup), 0);
    auto stalls = Attacker::program(allowed, {"lease-stall", folder.string(), "5", local, port()});
    ASSERT_TRUE(stalls->lineStartingWith("ready", programPatience)) << stalls->transcript();
    for (const auto& [how, program, identifier] : blocked) {
        EXPECT_NE(run(program, {"tcp", local, port()}), "connected") << how;
    }
    EXPECT_EQ(run(allowed, {"tcp", local, port()}), "connected") << "lookups go on while the leases are held";
}

TEST_F(KernelAttacks, AFloodOfNewFlowsCostsOtherUsersNothingAndLetsNoBlockedByteOut) {
    LocalUdpServer sink;
    const std::string url = server->url();
    auto flood = Attacker::program(allowed, {"flood", local, "4", "8"});
    ASSERT_TRUE(flood->lineStartingWith("flooding")) << flood->transcript();
    int fetched = 0;
    std::string fetches; // what each fetch printed, and its exit status
    const int accepted = server->accepted();
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Another user's new processes (this test's, as root) connect meanwhile.
        const auto fetch = runProgram("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy",
                                                        "*", "--max-time", clientTimeLimit, url},
                                      programPatience);
        fetched += fetch.exitStatus == 0 && fetch.standardOutput == "200";
        fetches += fetch.standardOutput + " (" + std::to_string(fetch.exitStatus) + ") ";
        for (const auto& [how, program, identifier] : blocked) {
            EXPECT_NE(run(program, {"tcp", local, port()}), "connected") << how;
            EXPECT_NE(run(program, {"udp", local, std::to_string(sink.port())}), "answered") << how;
        }
    }
    EXPECT_EQ(flood->lineStartingWith("flooded", programPatience), "flooded");
    EXPECT_EQ(fetched, 5) << "another user's connections all went through: " << fetches;
    EXPECT_EQ(server->accepted(), accepted + fetched) << "only those";
    EXPECT_EQ(sink.received(), 0) << "no blocked datagram arrived";
}

// One user starting, as fast as it can, a program the host has seen send (a blocked one: its refused flow made the
// host expect its starts) holds up no other user's connections and changes no verdict: the blocked programs, those
// of the storm that send among them, are refused, and an allowed program's connections go.
TEST_F(KernelAttacks, AStormOfABlockedProgramsStartsLeavesOtherUsersConnectingAndItRefused) {
    const fs::path stormed = blocked[0].program;
    ASSERT_NE(run(stormed, {"tcp", local, port()}), "connected") << "refused once, its starts are told from now on";
    auto storm = Attacker::program(allowed, {"start-storm", "300", stormed.string(), "tcp", local, port()});
    ASSERT_TRUE(storm->lineStartingWith("storming")) << storm->transcript();
    const std::string url = server->url();
    const int accepted = server->accepted();
    int fetched = 0;
    int let = 0;
    std::string fetches; // what each fetch printed, and its exit status
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Another user's new processes (this test's, as root) connect meanwhile.
        const auto fetch = runProgram("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy",
                                                        "*", "--max-time", clientTimeLimit, url},
                                      programPatience);
        fetched += fetch.exitStatus == 0 && fetch.standardOutput == "200";
        fetches += fetch.standardOutput + " (" + std::to_string(fetch.exitStatus) + ") ";
        for (const auto& [how, program, identifier] : blocked) {
            EXPECT_NE(run(program, {"tcp", local, port()}), "connected") << how << ", started in the storm";
        }
        const auto allowedOutcome = run(allowed, {"tcp", local, port()});
        EXPECT_EQ(allowedOutcome, "connected");
        let += allowedOutcome == "connected";
    }
    storm->closeInput();
    const auto outcome = storm->lineStartingWith("stormed", programPatience);
    ASSERT_TRUE(outcome) << storm->transcript();
    long starts = 0;
    long connected = -1;
    long sends = 0;
    ASSERT_EQ(std::sscanf(outcome->c_str(), "stormed %ld starts, %ld of %ld sends", &starts, &connected, &sends), 3);
    EXPECT_GT(sends, 0) << *outcome;
    EXPECT_EQ(connected, 0) << "no send of the storm connected: " << *outcome;
    EXPECT_EQ(fetched, 5) << "another user's connections all went through: " << fetches;
    EXPECT_EQ(server->accepted(), accepted + fetched + let) << "only those and the allowed program's";
    std::cout << *outcome << "\n";
}

TEST_F(KernelAttacks, AnAnswerNobodyAskedForNamesNothing) {
    // A public address on this namespace's loopback, as a server on the internet would have.
    ASSERT_EQ(runProgram("/usr/sbin/ip", {"address", "add", "93.184.216.34/32", "dev", "lo"}).exitStatus, 0);
    LocalHttpServer remote(1000, false, "93.184.216.34");
    // A remote's forged answer from port 53 to a port nobody asked from.
    const int forger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(53);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(forger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    const std::vector<std::uint8_t> answer = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 6, 'f', 'o', 'r', 'g',
                                              'e', 'd', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1, 0xc0,
                                              12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 216, 34};
    sockaddr_in victim = from;
    victim.sin_port = htons(40200);
    ::sendto(forger, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&victim), sizeof victim);
    ::close(forger);
    ASSERT_EQ(run(allowed, {"tcp", "93.184.216.34", std::to_string(remote.port())}), "connected");

    const auto query = json::encode(TrafficDetailQuery{{allowedIdentifier}, false});
    std::optional<TrafficDetailsReply> details;
    ASSERT_TRUE(eventually([&] {
        const auto reply =
            app.reply(BridgeService::ledger, "trafficDetails:since:until:withReply:", {*query, "0", "4e9"});
        details = reply ? json::decode<TrafficDetailsReply>(*reply) : std::nullopt;
        return details && std::any_of(details->records.begin(), details->records.end(), [](const auto& record) {
                   return record.connection.scope == TrafficNetworkScope::internet;
               });
    })) << extension->log();
    for (const auto& record : details->records) {
        EXPECT_NE(record.connection.hostname, "forged.example");
    }
}

} // namespace
} // namespace halvern::testing
