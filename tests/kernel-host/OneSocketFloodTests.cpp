// One user's program floods the kernel host with new datagram flows from ONE unconnected socket, to thousands
// of destinations behind a veth link of the test's network namespace, and keeps its socket (and so its flows)
// open: every other user's new flows go on meanwhile and after, the host's passes over its flows cost the
// same per flow however many there are (printed), and the extension ends on SIGTERM, its rules removed,
// whatever it is doing, having handed the helper what it counted up to the signal. The flooder is a copy of
// the flow attacker signed as an allowed application, run as nobody; the other user is the test's own (root).
// Runs as root; skipped otherwise.
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* team = "ABCDE12345";
constexpr const char* allowedIdentifier = "com.example.allowed";
constexpr const char* blockedIdentifier = "com.example.blocked";
constexpr const char* markerIdentifier = "com.example.marker";
constexpr std::int64_t markerBytes = 300 * 1000;
constexpr const char* local = "127.0.0.1";
// The flood's destinations: 8 addresses of a link nothing answers on, 5,000 ports each, more flows than one user
// may have (32,768).
constexpr const char* floodPrefix = "10.80.1";
constexpr int floodAddresses = 8;
constexpr int floodPorts = 5'000;

bool run(const std::vector<std::string>& arguments) {
    return runProgram(arguments.front(), {arguments.begin() + 1, arguments.end()}).exitStatus == 0;
}

// Whether any rule of the host's is in this namespace's tables, of either family.
bool hostRulesPresent() {
    for (const char* tool : {"/usr/sbin/iptables-nft", "/usr/sbin/ip6tables-nft"}) {
        if (runProgram(tool, {"-w", "-S"}).standardOutput.find("HALVERN") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The connections that connection tracking holds in this namespace.
long trackedConnections() {
    long count = 0;
    std::ifstream("/proc/sys/net/netfilter/nf_conntrack_count") >> count;
    return count;
}

// The passes over connection tracking the host logged, one line each.
std::vector<std::string> passLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream text(log);
    for (std::string line; std::getline(text, line);) {
        if (line.find("pass over connection tracking looked at") != std::string::npos) {
            lines.push_back(line.substr(line.find("The kernel host")));
        }
    }
    return lines;
}

class KernelOneSocketFlood : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canRunAsNobody() || !enterPrivateNetworkNamespace()) {
            GTEST_SKIP() << "needs root, to make a network namespace and to run programs as nobody";
        }
        // Destinations behind a veth link whose other end takes everything and answers nothing.
        ASSERT_TRUE(run({"/usr/sbin/ip", "link", "add", "hvf0", "type", "veth", "peer", "name", "hvf1"}));
        ASSERT_TRUE(run({"/usr/sbin/ip", "address", "add", "10.80.0.1/16", "dev", "hvf0"}));
        for (const char* link : {"hvf0", "hvf1"}) {
            ASSERT_TRUE(run({"/usr/sbin/ip", "link", "set", link, "up"}));
        }
        for (int address = 1; address <= floodAddresses; ++address) {
            ASSERT_TRUE(run({"/usr/sbin/ip", "neigh", "add", std::string(floodPrefix) + "." + std::to_string(address),
                             "lladdr", "02:00:00:00:00:0" + std::to_string(address), "dev", "hvf0"}));
        }
        // The flood's connections end sooner than by default once it stops: its flows end with them.
        std::ofstream("/proc/sys/net/netfilter/nf_conntrack_udp_timeout") << "10";
        server = std::make_unique<LocalHttpServer>(1000);
        resolver = std::make_unique<LocalDnsServer>();
        const auto programs = prepareAttackPrograms(root.path(), {projectTeam, team});
        const auto attacker = builtProgram("tests/kernel-host/halvern-flow-attacker");
        allowed = bridge.signing().signedCopy(attacker, programs / "allowed",
                                              TestIdentity{TestKey::development, allowedIdentifier, team});
        bridge.start();
        const auto text =
            json::encode(TrafficRulePublication{{blockedIdentifier}, TrafficHistoryPolicy::defaultPolicy()});
        ASSERT_EQ(app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {*text}), "YES");
        startKernelHost(root.path() / "logs" / "extension.log", extension);
        ASSERT_TRUE(eventually([&] {
            return attack(allowed, {"tcp", local, std::to_string(server->port())}).lastLine() == "connected";
        }, 60)) << extension->log();
    }

    // Another user's (root's) new flows from one program: lookups of two questions, each on a new connected
    // datagram socket as glibc's resolver asks them, and new connections. Each of them gets through.
    void anotherUsersNewFlows(const std::string& when) {
        for (const char* kind : {"lookups", "connects"}) {
            const std::string destination = kind == std::string("lookups") ? "53" : std::to_string(server->port());
            const auto done = attack(allowed, {kind, "100", local, destination}, {}, 300, RunAs::testUser).lastLine();
            EXPECT_EQ(done.rfind("done 100 of 100", 0), 0u) << kind << " " << when << ": " << done << "\n"
                                                            << extension->log().substr(0, 20'000);
            std::cout << "another user's " << kind << " " << when << ": " << done << "\n";
        }
    }

    std::unique_ptr<Attacker> flood(int seconds) {
        auto flooder = Attacker::program(allowed, {"one-socket-flood", floodPrefix, std::to_string(floodAddresses),
                                                   std::to_string(floodPorts), std::to_string(seconds)});
        EXPECT_TRUE(flooder->lineStartingWith("flooding", 60)) << flooder->transcript();
        return flooder;
    }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> extension;
    std::unique_ptr<LocalHttpServer> server; // both made in the test's namespace
    std::unique_ptr<LocalDnsServer> resolver;
    fs::path allowed;
};

TEST_F(KernelOneSocketFlood, AnotherUsersNewFlowsGoOnDuringAndAfterItAndEachFlowCostsTheHostTheSame) {
    anotherUsersNewFlows("at rest");
    auto flooder = flood(20);
    anotherUsersNewFlows("during nobody's flood from one socket");
    const auto flooded = flooder->lineStartingWith("flooded", 120);
    ASSERT_TRUE(flooded) << flooder->transcript();
    // Nothing sends on the flood's connections any more: once connection tracking has let them go, the host ends
    // their flows in its passes, nobody's socket still open. Another user's new flows go on meanwhile.
    ASSERT_TRUE(eventually([] { return trackedConnections() < 1'000; }, 600));
    anotherUsersNewFlows("once the flood's connections have ended");
    std::cout << "nobody " << *flooded << " datagrams from one socket to " << floodAddresses * floodPorts
              << " destinations; the host's passes over many flows:\n";
    for (const auto& line : passLines(extension->log())) {
        std::cout << "  " << line << "\n";
    }
    flooder->closeInput();
    EXPECT_TRUE(flooder->finish(60));
}

TEST_F(KernelOneSocketFlood, SigtermDuringItEndsTheExtensionWithinItsBoundItsRulesGoneAndWhatItCountedKept) {
    const auto marker = bridge.signing().signedCopy(
        builtProgram("tests/kernel-host/halvern-flow-attacker"), root.path() / "programs" / "marker",
        TestIdentity{TestKey::development, markerIdentifier, team});
    LocalSinkServer sink;
    auto flooder = flood(600);
    // A pass over thousands of flows has just begun.
    ASSERT_NE(readFileOnceItHolds(root.path() / "logs" / "extension.log", "begins a pass over connection tracking", 600)
                  .find("begins a pass"),
              std::string::npos)
        << extension->log();
    // The marker's bytes reach the server on a connection it keeps open: the host has not counted them in any
    // pass by the time of the signal, which follows at once.
    auto uploader = Attacker::program(marker, {"upload", local, std::to_string(sink.port()), "300", "1000"},
                                      {}, RunAs::testUser);
    ASSERT_TRUE(uploader->lineStartingWith("sent", 120)) << uploader->transcript();
    ASSERT_TRUE(eventually([&] { return sink.received() >= markerBytes; }, 120)) << sink.received();
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(extension->pid(), SIGTERM), 0);
    const auto status = extension->waitForExit(stopPatience);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_TRUE(status) << "the extension still runs " << stopPatience << " s after SIGTERM\n"
                        << extension->log();
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(hostRulesPresent()) << "its rules are gone";
    const auto stopped = extension->log();
    const auto said = [&stopped](const std::string& start, char end) {
        const auto at = stopped.find(start);
        return at == std::string::npos ? "(not logged: " + start + ")" : stopped.substr(at, stopped.find(end, at) - at);
    };
    EXPECT_NE(stopped.find("what it counted handed to the helper"), std::string::npos)
        << "it ended by its own stop, not by its bound\n"
        << stopped;
    std::cout << "SIGTERM during nobody's flood: the extension ended " << took << " s later; "
              << said("Kernel host stopped", ';') << "; " << said("The kernel host's last count", '\n')
              << "; " << said("Content-filter extension ends", '\n') << "\n";
    // A new extension binds the host's queues at once, as a service manager would start it again; the
    // marker's connection, open before it started, is not counted again.
    ASSERT_NO_FATAL_FAILURE(startKernelHost(root.path() / "logs" / "extension-again.log", extension));
    std::optional<std::pair<std::int64_t, std::int64_t>> recorded;
    EXPECT_TRUE(eventually(
        [&] {
            recorded = app.usage(markerIdentifier);
            return recorded && recorded->second >= markerBytes;
        },
        hostPatience))
        << "the marker's bytes in the history: "
        << (recorded ? std::to_string(recorded->second) + " out, " + std::to_string(recorded->first) + " in"
                     : std::string("no answer"))
        << "\n"
        << stopped;
    uploader->closeInput();
    EXPECT_TRUE(uploader->finish(60));
    flooder->closeInput();
    EXPECT_TRUE(flooder->finish(60));
}

} // namespace
} // namespace halvern::testing
