// The firewall on real connections: the helper and the extension's kernel host inside a network namespace
// of the test's own, with loopback filtered, and copies of curl signed as applications (or not signed)
// connecting to servers on 127.0.0.1. Runs as root; skipped otherwise. Nothing here touches the machine's
// own network or firewall rules.
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/netfilter/kernel/KernelRules.h"
#include "platform/netfilter/kernel/RulesetGeneration.h"
#include "shared/records/TrafficDetailQuery.h"
#include "shared/records/TrafficDetailsReply.h"
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* otherTeam = "ABCDE12345";
constexpr const char* curlProgram = "/usr/bin/curl";

// How many jumps to the host's outbound chain OUTPUT holds in this namespace.
int installedJumps() {
    const auto run = runProgram("/usr/sbin/iptables-nft", {"-w", "-S", "OUTPUT"});
    int count = 0;
    for (std::size_t at = run.standardOutput.find("-j HALVERN-OUT"); at != std::string::npos;
         at = run.standardOutput.find("-j HALVERN-OUT", at + 1)) {
        ++count;
    }
    return count;
}

class KernelFirewall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enterPrivateNetworkNamespace()) {
            GTEST_SKIP() << "needs root to make a network namespace";
        }
    }

    void startFirewall() {
        bridge.start();
        startExtension();
    }

    // The extension as the kernel host, loopback filtered, and the configuration that enables it.
    void startExtension() {
        const auto log = root.path() / "logs" / ("extension-" + std::to_string(++extensionStarts) + ".log");
        ASSERT_NO_FATAL_FAILURE(startKernelHost(log, extension));
    }

    // A copy of curl as the main executable of an application bundle signed with the identifier.
    fs::path curlApplication(const std::string& name, const std::string& identifier) {
        BundleLayout layout;
        layout.name = name;
        layout.bundleIdentifier = identifier;
        layout.executableName = "curl";
        layout.program = curlProgram;
        const auto bundle = bridge.signing().makeBundle(root.path() / "Applications", layout,
                                                        TestIdentity{TestKey::development, identifier, otherTeam});
        return bundle / "Contents" / "MacOS" / "curl";
    }

    fs::path unsignedCurl(const std::string& name) {
        const auto copy = root.path() / "bin" / name;
        fs::create_directories(copy.parent_path());
        fs::copy_file(curlProgram, copy, fs::copy_options::overwrite_existing);
        return fs::canonical(copy);
    }

    static std::vector<std::string> curlArguments(const std::string& url, const std::string& seconds) {
        return {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "--max-time", seconds, url};
    }

    // Whether the program fetched the page.
    static bool fetches(const fs::path& curl, const std::string& url) {
        const auto run = runProgram(curl, curlArguments(url, clientTimeLimit), programPatience);
        return run.exitStatus == 0 && run.standardOutput == "200";
    }

    bool publish(const std::vector<std::string>& identifiers) {
        const auto text =
            json::encode(TrafficRulePublication{identifiers, TrafficHistoryPolicy::defaultPolicy()});
        return app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {*text}) == "YES";
    }


    // The firewall with a rule against a signed copy of curl in force, another copy allowed.
    void startWithABlockedProgram() {
        ASSERT_NO_FATAL_FAILURE(startFirewall());
        pageServer = std::make_unique<LocalHttpServer>(1000);
        blockedCurl = curlApplication("Blocked", "com.example.blocked");
        allowedCurl = curlApplication("Allowed", "com.example.allowed");
        ASSERT_TRUE(publish({"com.example.blocked"}));
        ASSERT_TRUE(blockedProgramRefused()) << extension->log();
    }
    // Waits until the blocked copy's fetch is refused and the allowed one's gets through.
    ::testing::AssertionResult blockedProgramRefused() {
        const auto tries = [this](const fs::path& curl) {
            return [this, curl] { return fetches(curl, pageServer->url()) ? "connected" : "refused"; };
        };
        return rulesInForce(tries(blockedCurl), tries(allowedCurl));
    }

    // The rule identifier of this test program, which holds the servers' sockets: an unsigned program is
    // known by its path.
    static std::string thisProgram() { return "path." + fs::canonical("/proc/self/exe").string(); }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> extension;
    int extensionStarts = 0;
    std::unique_ptr<LocalHttpServer> pageServer; // startWithABlockedProgram's
    fs::path blockedCurl;
    fs::path allowedCurl;
};

TEST_F(KernelFirewall, SignedAndUnsignedCopiesOfCurlAreJudgedByTheirIdentity) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    LocalHttpServer server(1000);
    const auto blocked = curlApplication("Blocked", "com.example.blocked");
    const auto allowed = curlApplication("Allowed", "com.example.allowed");
    const auto plain = unsignedCurl("curl-copy");
    ASSERT_TRUE(fetches(blocked, server.url())) << "nothing is blocked before the first rules";

    ASSERT_TRUE(publish({"com.example.blocked", "path." + plain.string()}));
    ASSERT_TRUE(eventually([&] { return !fetches(blocked, server.url()); })) << extension->log();
    const int accepted = server.accepted();
    EXPECT_FALSE(fetches(blocked, server.url()));
    EXPECT_FALSE(fetches(plain, server.url())) << "the unsigned copy is known by its path";
    EXPECT_EQ(server.accepted(), accepted) << "refused connections never reach the server";
    EXPECT_TRUE(fetches(allowed, server.url()));

    ASSERT_TRUE(publish({"com.example.blocked"}));
    EXPECT_TRUE(eventually([&] { return fetches(plain, server.url()); }));
    EXPECT_FALSE(fetches(blocked, server.url()));
}

TEST_F(KernelFirewall, ARuleChangeEndsAnOpenConnection) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    LocalHttpServer server(1'000'000, /*slow=*/true);
    const auto streamer = curlApplication("Streamer", "com.example.streamer");
    BackgroundProgram download(streamer, curlArguments(server.url(), "120"),
                               root.path() / "logs" / "download.log");
    // Open, and counted under its application.
    ASSERT_TRUE(eventually([&] {
        const auto counted = app.usage("com.example.streamer");
        return counted && counted->first > 0;
    })) << extension->log();
    ASSERT_TRUE(download.isRunning());

    ASSERT_TRUE(publish({"com.example.streamer"}));
    const auto published = Clock::now();
    const auto exit = download.waitForExit(20);
    ASSERT_TRUE(exit) << "the open connection is ended";
    std::cout << "rule publication to the end of the open connection: "
              << std::chrono::duration<double, std::milli>(Clock::now() - published).count() << " ms\n";
    EXPECT_NE(*exit, 0);
    EXPECT_TRUE(eventually([&] { return server.cutShort() == 1; })) << "the server's end is cut off too";
    EXPECT_FALSE(fetches(streamer, server.url()));
}

TEST_F(KernelFirewall, TheBytesOfATransferReachTheHelperOnceUnderTheApplication) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    constexpr std::int64_t size = 3'000'000;
    LocalHttpServer server(size);
    const auto fetcher = curlApplication("Fetcher", "com.example.fetcher");
    ASSERT_TRUE(fetches(fetcher, server.url()));

    // Connection tracking counts IP packets: the body, a little for headers and the request, and what TCP sent
    // again (a loaded machine's loopback drops some of a fast sender's packets).
    const auto counted = [&] {
        const auto total = app.usage("com.example.fetcher");
        return total && total->first >= size;
    };
    ASSERT_TRUE(eventually(counted, hostPatience)) << extension->log();
    // The flow-closed report and any late statistics are in once the helper's ledger holds the flow's
    // final counts; they must not add the transfer again.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const auto total = app.usage("com.example.fetcher");
    ASSERT_TRUE(total);
    EXPECT_LT(total->first, size + server.resentBytes() + size / 20)
        << "counted once; " << server.resentBytes() << " bytes were sent again";
    EXPECT_GT(total->second, 0);
    EXPECT_LT(total->second, size / 20);
}

TEST_F(KernelFirewall, DenyUnknownHoldsNewProcessesUntilTheirIdentityIsKnownAndThePauseStopsAll) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    LocalHttpServer server(1000);
    const auto allowed = curlApplication("Allowed", "com.example.allowed");
    const auto other = curlApplication("Other", "com.example.other");
    ASSERT_TRUE(publish({"com.tovesmark.halvern.deny-unknown", "halvern.allow:com.example.allowed",
                         "halvern.allow:" + thisProgram()}));
    // Each run of curl is a new process: its first packet is held until its identity is resolved, then
    // let go or refused.
    ASSERT_TRUE(eventually([&] { return !fetches(other, server.url()); })) << extension->log();
    EXPECT_TRUE(fetches(allowed, server.url())) << extension->log();
    EXPECT_FALSE(fetches(other, server.url()));

    ASSERT_TRUE(publish({"com.tovesmark.halvern.all-traffic-pause"}));
    EXPECT_TRUE(eventually([&] { return !fetches(allowed, server.url()); }));
    ASSERT_TRUE(publish({}));
    EXPECT_TRUE(eventually([&] { return fetches(allowed, server.url()) && fetches(other, server.url()); }))
        << "lifting the pause lets everything through again";
}

TEST_F(KernelFirewall, UdpFlowsAreJudged) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    LocalUdpServer server;
    const auto blocked = curlApplication("Blocked", "com.example.blocked");
    const auto allowed = curlApplication("Allowed", "com.example.allowed");
    const std::string url = "tftp://127.0.0.1:" + std::to_string(server.port()) + "/file";
    ASSERT_TRUE(publish({"com.example.blocked"}));
    // A TFTP read request is a UDP datagram; the server never answers, so curl gives up after a while.
    ASSERT_TRUE(eventually([&] {
        const int before = server.received();
        runProgram(blocked, curlArguments(url, "1"), 10);
        return server.received() == before;
    }));
    const int before = server.received();
    runProgram(allowed, curlArguments(url, "1"), 10);
    EXPECT_TRUE(eventually([&] { return server.received() > before; }));
}

TEST_F(KernelFirewall, AnInboundConnectionToABlockedListenerIsRefused) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    LocalHttpServer server(1000);
    const auto client = curlApplication("Client", "com.example.client");
    ASSERT_TRUE(fetches(client, server.url()));
    ASSERT_TRUE(publish({thisProgram()}));
    ASSERT_TRUE(eventually([&] { return !fetches(client, server.url()); })) << extension->log();
    const int accepted = server.accepted();
    EXPECT_FALSE(fetches(client, server.url()));
    EXPECT_EQ(server.accepted(), accepted);
    ASSERT_TRUE(publish({}));
    EXPECT_TRUE(eventually([&] { return fetches(client, server.url()); }));
}

TEST_F(KernelFirewall, AConnectionFromThePortOfOneTheServerJustClosedReachesTheListener) {
    // The server closes first and keeps what is left of each connection (TIME_WAIT) for a minute; a client that
    // connects again from the same port meanwhile is let in by the kernel, to the listener, and so judged.
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    LocalHttpServer server(1000);
    const auto blocked = curlApplication("Blocked", "com.example.blocked");
    const auto client = curlApplication("Client", "com.example.client");
    ASSERT_TRUE(publish({"com.example.blocked"}));
    ASSERT_TRUE(eventually([&] { return !fetches(blocked, server.url()); })) << extension->log();
    // Read to the server's close, so that the client is never first to close and keeps no TIME_WAIT of its own
    // that would hold the port.
    auto arguments = curlArguments(server.url(), clientTimeLimit);
    arguments.insert(arguments.begin(), {"--local-port", "47123", "--ignore-content-length"});
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto fetched = runProgram(client, arguments, programPatience);
        EXPECT_EQ(fetched.standardOutput, "200")
            << "attempt " << attempt << ", curl's exit " << fetched.exitStatus << "\n" << extension->log();
    }
}

TEST_F(KernelFirewall, AConnectionIsNamedByTheDnsAnswerThatGaveItsAddress) {
    // A public address on this namespace's loopback, as a server on the internet would have.
    ASSERT_EQ(runProgram("/usr/sbin/ip", {"address", "add", "93.184.216.34/32", "dev", "lo"}).exitStatus, 0);
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    LocalHttpServer server(1000, false, "93.184.216.34");
    const auto browser = curlApplication("Browser", "com.example.browser");
    sendDnsAnswer("other.example.org", "93.184.216.34");
    sendDnsAnswer("Example.COM", "93.184.216.34"); // the latest answer names the address
    ASSERT_TRUE(fetches(browser, server.url()));

    const auto query = json::encode(TrafficDetailQuery{{"com.example.browser"}, false});
    std::optional<TrafficDetailsReply> details;
    ASSERT_TRUE(eventually([&] {
        const auto reply =
            app.reply(BridgeService::ledger, "trafficDetails:since:until:withReply:", {*query, "0", "4e9"});
        details = reply ? json::decode<TrafficDetailsReply>(*reply) : std::nullopt;
        return details && !details->records.empty();
    })) << extension->log();
    for (const auto& record : details->records) {
        EXPECT_EQ(record.connection.hostname, "example.com");
    }
}

TEST_F(KernelFirewall, ARuleAnotherToolPutsAboveTheJumpIsOvertaken) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    LocalHttpServer server(1000);
    const auto blocked = curlApplication("Blocked", "com.example.blocked");
    ASSERT_TRUE(publish({"com.example.blocked"}));
    ASSERT_TRUE(eventually([&] { return !fetches(blocked, server.url()); })) << extension->log();

    // Another tool lets everything out before the host's chain sees it.
    for (const char* tool : {"/usr/sbin/iptables-nft", "/usr/sbin/ip6tables-nft"}) {
        ASSERT_EQ(runProgram(tool, {"-w", "-I", "OUTPUT", "1", "-j", "ACCEPT"}).exitStatus, 0);
    }
    const auto listing = [] { return runProgram("/usr/sbin/iptables-nft", {"-w", "-S", "OUTPUT"}).standardOutput; };
    EXPECT_TRUE(eventually([&] { return listing().find("-A OUTPUT -j HALVERN-OUT\n-A OUTPUT -j ACCEPT") !=
                                        std::string::npos; },
                           30))
        << listing();
    EXPECT_EQ(installedJumps(), 1);
    EXPECT_FALSE(fetches(blocked, server.url())) << "the host's chain comes first again";
}

TEST_F(KernelFirewall, AKilledExtensionLeavesTrafficPassingAndItsNextStartReplacesItsRules) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    LocalHttpServer server(1000);
    const auto blocked = curlApplication("Blocked", "com.example.blocked");
    ASSERT_TRUE(publish({"com.example.blocked"}));
    ASSERT_TRUE(eventually([&] { return !fetches(blocked, server.url()); }));

    extension->stop(SIGKILL);
    EXPECT_EQ(installedJumps(), 1) << "a killed extension cannot remove its rules";
    EXPECT_TRUE(fetches(blocked, server.url())) << "with no reader the queue lets traffic pass";

    ASSERT_NO_FATAL_FAILURE(startExtension());
    EXPECT_EQ(installedJumps(), 1) << "the old rules were removed before the new ones went in";
    EXPECT_TRUE(eventually([&] { return !fetches(blocked, server.url()); }));

    // Stopped as a service manager stops it, the extension takes its rules with it.
    extension->stop(SIGTERM);
    EXPECT_EQ(installedJumps(), 0);
    EXPECT_TRUE(fetches(blocked, server.url()));
}

// A stop waits for the helper to take what was counted, and its bound ends that wait. The helper stops
// answering (stopped, as a hung one), the extension gives up its delivery for the time being, and SIGTERM
// comes right after a fetch, before the host's next pass has counted it: the stop counts it. A helper that
// answers once the extension's rules are gone gets those bytes before the extension ends; one that never
// answers leaves the extension to end by its bound, its rules removed.
TEST_F(KernelFirewall, SigtermWaitsForTheHelperToTakeWhatWasCountedWithinItsBound) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    constexpr std::int64_t size = 100'000;
    LocalHttpServer server(size);
    LocalHttpServer small(1'000);
    const auto fetcher = curlApplication("Fetcher", "com.example.fetcher");
    for (const bool answersLate : {true, false}) {
        SCOPED_TRACE(answersLate ? "the helper answers late" : "the helper never answers");
        if (!answersLate) {
            ASSERT_NO_FATAL_FAILURE(startExtension());
        }
        ASSERT_TRUE(fetches(fetcher, server.url()));
        std::int64_t before = 0;
        ASSERT_TRUE(eventually([&] {
            before = app.recordedBytes("com.example.fetcher");
            return before >= (answersLate ? 1 : 3) * size;
        })) << extension->log();

        const pid_t helper = bridge.helper().pid();
        ASSERT_EQ(::kill(helper, SIGSTOP), 0);
        struct Resumed {
            pid_t pid;
            ~Resumed() { ::kill(pid, SIGCONT); }
        } resumed{helper};
        // A small fetch has the extension give up its delivery. The last fetch's connection stays open, and
        // the stop comes the moment its bytes are acknowledged, before the host's next regular pass over
        // connection tracking (a quarter of a second apart) has counted them: the stop counts them.
        ASSERT_TRUE(fetches(fetcher, small.url()));
        const std::string unavailable = "Traffic helper unavailable";
        ASSERT_NE(readFileOnceItHolds(root.path() / "logs" /
                                          ("extension-" + std::to_string(extensionStarts) + ".log"),
                                      unavailable, hostPatience)
                      .find(unavailable),
                  std::string::npos)
            << extension->log();
        HeldHttpServer held(size, [stopped = extension->pid()] { ::kill(stopped, SIGTERM); });
        BackgroundProgram reader(fetcher, curlArguments(held.url(), "300"), root.path() / "logs" / "reader.log");
        ASSERT_TRUE(eventually([&] { return held.taken(); }, programPatience)) << extension->log();
        if (answersLate) {
            const std::string removed = "its rules are removed";
            ASSERT_TRUE(
                eventually([&] { return extension->log().find(removed) != std::string::npos; }, stopPatience))
                << extension->log();
            ::kill(helper, SIGCONT);
        }
        const auto status = extension->waitForExit(stopPatience);
        ASSERT_TRUE(status) << "the extension still runs " << stopPatience << " s after SIGTERM\n"
                            << extension->log();
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(installedJumps(), 0) << "its rules are gone";
        const auto log = extension->log();
        if (answersLate) {
            EXPECT_NE(log.find("what it counted handed to the helper"), std::string::npos) << log;
            EXPECT_GE(app.recordedBytes("com.example.fetcher"), before + 1'000 + size)
                << "the bytes counted last are there";
        } else {
            EXPECT_NE(log.find("did not finish stopping within"), std::string::npos)
                << "the stop waited for the helper until its bound\n"
                << log;
        }
    }
}

// A second extension started in the same namespace cannot bind the host's queues: it touches none of the
// running one's rules, while it runs or when it stops, and the running one's rules stay in force.
TEST_F(KernelFirewall, ASecondExtensionLeavesTheRunningOnesRulesAlone) {
    ASSERT_NO_FATAL_FAILURE(startWithABlockedProgram());

    // Any change to a table of this namespace moves its generation.
    netfilter::kernel::RulesetGeneration generation;
    const auto before = generation.current();
    ASSERT_TRUE(before);
    const auto secondLog = root.path() / "logs" / "second-extension.log";
    auto second = launchKernelExtension(secondLog);
    const std::string cannot = "The kernel host cannot start";
    ASSERT_NE(readFileOnceItHolds(secondLog, cannot, hostPatience).find(cannot), std::string::npos)
        << second->log();
    EXPECT_NE(second->log().find("Another filter holds the flow queues"), std::string::npos) << second->log();
    EXPECT_EQ(second->log().find("Starting the content filter"), std::string::npos)
        << "its provider does not start (nor tell the app it filters)\n"
        << second->log();
    EXPECT_EQ(second->stop(SIGTERM), 0);
    EXPECT_EQ(generation.current(), before) << "the second extension changed the rules\n" << second->log();
    EXPECT_TRUE(blockedProgramRefused()) << extension->log();
    EXPECT_EQ(extension->log().find("Another tool changed the host's rules"), std::string::npos)
        << extension->log();
}

// The running extension's rules removed underneath it, as another tool (or, before, a second extension's
// stop) would: its chains and their jumps come back within a look or two, and it says so once.
TEST_F(KernelFirewall, RulesRemovedUnderneathTheRunningExtensionComeBack) {
    ASSERT_NO_FATAL_FAILURE(startWithABlockedProgram());

    // Both families' rules as the rule tools list them.
    const auto listing = [] {
        return runProgram("/usr/sbin/iptables-nft", {"-w", "-S"}).standardOutput +
               runProgram("/usr/sbin/ip6tables-nft", {"-w", "-S"}).standardOutput;
    };
    const auto installed = listing();
    ASSERT_NE(installed.find("-A HALVERN-OUT"), std::string::npos) << installed;
    // All at once in each family: the jumps, then the chains emptied and deleted.
    std::string removal = "*filter\n-D OUTPUT -j HALVERN-OUT\n-D INPUT -j HALVERN-IN\n";
    for (const char* chain : {"HALVERN-OUT", "HALVERN-IN", "HALVERN-QUEUE"}) {
        removal += std::string("-F ") + chain + "\n-X " + chain + "\n";
    }
    removal += "COMMIT\n";
    for (const char* tool : {"/usr/sbin/iptables-nft-restore", "/usr/sbin/ip6tables-nft-restore"}) {
        ASSERT_EQ(netfilter::kernel::runCommand({tool, "--noflush"}, removal), 0) << tool;
    }
    EXPECT_EQ(installedJumps(), 0);
    // The blocked program's connects may be refused in the kernel without the rules: the rules themselves are
    // looked at.
    const std::string line = "Another tool changed the host's rules";
    ASSERT_TRUE(eventually(
        [&] { return listing() == installed && extension->log().find(line) != std::string::npos; },
        hostPatience))
        << "as installed:\n"
        << installed << "now:\n"
        << listing() << extension->log();
    EXPECT_TRUE(blockedProgramRefused()) << extension->log();
    const auto log = extension->log();
    const auto first = log.find(line);
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said once\n" << log;
    const auto said = log.substr(first, log.find('\n', first) - first);
    for (const char* what : {"put back the IPv4 chains", "the IPv6 chains"}) {
        EXPECT_NE(said.find(what), std::string::npos) << what << "\n" << log;
    }
}

} // namespace
} // namespace halvern::testing
