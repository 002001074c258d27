// Who the kernel host takes a program for, wherever its file lies and however briefly it runs: programs run from
// every kind of volume a machine uses (btrfs, its subvolumes and snapshots, XFS, squashfs, overlayfs, tmpfs,
// FUSE), made by the test in a mount namespace of its own, are judged by their signature and their path there
// (on FUSE, whose server may show the filter other bytes than the kernel runs, by their path alone);
// and programs that send one datagram and exit at once (bash's /dev/udp, logger) are judged by what they ran.
// Each case runs with the host's BPF programs and again without them, in a network namespace of the test's own,
// with a rule in force. Runs as root; skipped otherwise.
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestFileSystems.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* team = "ABCDE12345";
constexpr const char* signedIdentifier = "com.example.on-a-volume";
constexpr const char* unrelatedIdentifier = "com.example.unrelated";
constexpr const char* sentinelIdentifier = "com.example.sentinel";
constexpr const char* denyUnknown = "com.tovesmark.halvern.deny-unknown";
constexpr const char* local = "127.0.0.1";

// The helper and the extension's kernel host filtering loopback in a network namespace of the test's own, with or
// without the host's BPF programs (the parameter).
class KernelHostIdentity : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!canRunAsNobody() || !enterPrivateNetworkNamespace() || !enterPrivateMountNamespace()) {
            GTEST_SKIP() << "needs root, to make network and mount namespaces and to run programs as nobody";
        }
        server = std::make_unique<LocalHttpServer>(1000);
        programs = prepareAttackPrograms(root.path(), {projectTeam, team});
        attacker = builtProgram("tests/kernel-host/halvern-flow-attacker");
        sentinel = bridge.signing().signedCopy(attacker, programs / "sentinel",
                                               TestIdentity{TestKey::development, sentinelIdentifier, team});
    }

    void startFiltering() {
        bridge.start();
        ASSERT_TRUE(publish({unrelatedIdentifier}));
        startKernelHost(root.path() / "logs" / "extension.log", extension, GetParam());
    }

    bool publish(const std::vector<std::string>& identifiers) {
        const auto text = json::encode(TrafficRulePublication{identifiers, TrafficHistoryPolicy::defaultPolicy()});
        return app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {*text}) == "YES";
    }

    // Publishes the rules and waits until the filter holds them: the sentinel (which the rules refuse, or let
    // through) connects or not as they say. A rule set is taken whole.
    void apply(const std::vector<std::string>& identifiers, bool sentinelPasses) {
        ASSERT_TRUE(publish(identifiers));
        ASSERT_TRUE(eventually([&] { return connects(sentinel) == sentinelPasses; }, 30))
            << "the rules are not in force\n" << extension->log();
    }

    // Whether the program, run as nobody, connected to the server.
    bool connects(const fs::path& program) const {
        return attack(program, {"tcp", local, std::to_string(server->port())}, {}, 20).lastLine() == "connected";
    }

    bool withPrograms() const { return GetParam(); }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> extension;
    std::unique_ptr<LocalHttpServer> server; // made in the test's namespace
    fs::path programs;
    fs::path attacker;
    fs::path sentinel;
};

using KernelHostFileSystems = KernelHostIdentity;

// On each volume lie a signed copy of the flow attacker and an unsigned one, known by its path there. Each is let
// through by its own rule under deny-unknown, refused by its own rule, and its traffic is filed under its name; a
// copy on the next volume (the snapshot's, with the subvolume's inode numbers on the same file system) is another
// program.
TEST_P(KernelHostFileSystems, AProgramIsJudgedByItsSignatureAndItsPathOnEveryVolume) {
    const auto signedProgram = bridge.signing().signedCopy(attacker, programs / "signed",
                                                           TestIdentity{TestKey::development, signedIdentifier, team});
    const auto unsignedProgram = unsignedCopy(attacker, programs / "unsigned");
    TestFileSystems volumes(root.path() / "volumes", [&](const fs::path& folder) {
        fs::copy_file(signedProgram, folder / "signed");
        fs::copy_file(unsignedProgram, folder / "unsigned");
    });
    for (const auto& missing : volumes.missing()) {
        std::cout << "left out: " << missing << "\n";
    }
    ASSERT_FALSE(volumes.volumes().empty());
    ASSERT_NO_FATAL_FAILURE(startFiltering());
    const auto self = "path." + fs::read_symlink("/proc/self/exe").string();
    const auto& all = volumes.volumes();
    for (std::size_t index = 0; index < all.size(); ++index) {
        const auto& volume = all[index];
        const auto& next = all[(index + 1) % all.size()];
        const auto signedCopy = volume.folder / "signed";
        const auto unsignedCopy = volume.folder / "unsigned";
        const auto pathRule = "path." + unsignedCopy.string();
        // What a process serves (FUSE) may show the filter other bytes than the kernel runs: a signature there is
        // trusted for nothing, and the signed copy is known by its path too.
        const std::string signedRule = volume.name == "fuse" ? "path." + signedCopy.string() : signedIdentifier;
        const auto before = app.recordedBytes(pathRule);
        const auto signedBefore = app.recordedBytes(signedRule);

        // Allowed, each by its own rule, and nothing else.
        ASSERT_NO_FATAL_FAILURE(apply({denyUnknown, "halvern.allow:" + signedRule, "halvern.allow:" + pathRule,
                                       "halvern.allow:" + self},
                                      false));
        EXPECT_TRUE(connects(signedCopy)) << volume.name << ": the signed copy\n" << extension->log();
        EXPECT_TRUE(connects(unsignedCopy)) << volume.name << ": the unsigned copy\n" << extension->log();
        if (next.folder != volume.folder) {
            EXPECT_FALSE(connects(next.folder / "unsigned")) << volume.name << ": " << next.name << "'s copy";
        }
        EXPECT_TRUE(eventually([&] { return app.recordedBytes(pathRule) > before; }, 30))
            << volume.name << ": nothing filed under " << pathRule;
        EXPECT_TRUE(eventually([&] { return app.recordedBytes(signedRule) > signedBefore; }, 30))
            << volume.name << ": nothing filed under " << signedRule;

        // Blocked, each by its own rule.
        ASSERT_NO_FATAL_FAILURE(apply({unrelatedIdentifier, signedRule, pathRule}, true));
        EXPECT_FALSE(connects(signedCopy)) << volume.name << ": the signed copy";
        EXPECT_FALSE(connects(unsignedCopy)) << volume.name << ": the unsigned copy";
    }
}

INSTANTIATE_TEST_SUITE_P(, KernelHostFileSystems, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("WithBpf") : std::string("WithoutBpf");
});

using KernelHostShortLivedSenders = KernelHostIdentity;

// bash's /dev/udp and logger each send one datagram and exit at once, before the host has looked at them; with a
// rule in force their datagrams arrive while they may send, and never once they are blocked.
TEST_P(KernelHostShortLivedSenders, ADatagramOfAProgramThatExitsAtOnceIsJudgedByWhatItRan) {
    ASSERT_NO_FATAL_FAILURE(startFiltering());
    constexpr int count = 5;
    const fs::path bash = "/usr/bin/bash";
    const fs::path logger = "/usr/bin/logger";
    const auto sendAndExit = [&](const fs::path& program, const LocalUdpServer& sink) {
        const auto port = std::to_string(sink.port());
        if (program == bash) {
            return attack(bash, {"-c", "echo sent-and-gone >/dev/udp/" + std::string(local) + "/" + port});
        }
        return attack(logger, {"-n", local, "-P", port, "--udp", "sent-and-gone"});
    };
    // Datagrams from nobody wait in one queue: once a datagram that a program no rule names sent after them, from
    // a socket it keeps open while it waits for an answer, has arrived, the host has seen them. One whose sender
    // is still being looked up then waits for the lookup and is judged by the rules in force when it ends, so the
    // allowed phase's datagrams are waited for before the rules change.
    const auto fence = bridge.signing().signedCopy(attacker, programs / "fence",
                                                   TestIdentity{TestKey::development, "com.example.fence", team});
    const auto judged = [&] {
        LocalUdpServer sink;
        attack(fence, {"udp", local, std::to_string(sink.port())});
        return eventually([&] { return sink.received() > 0; }, 30);
    };
    for (const auto& program : {bash, logger}) {
        LocalUdpServer allowedSink;
        LocalUdpServer blockedSink;
        ASSERT_NO_FATAL_FAILURE(apply({unrelatedIdentifier, sentinelIdentifier}, false));
        for (int round = 0; round < count; ++round) {
            sendAndExit(program, allowedSink);
        }
        if (withPrograms()) {
            EXPECT_TRUE(eventually([&] { return allowedSink.received() == count; }, 30))
                << program << ": " << allowedSink.received() << " of " << count << "\n" << extension->log();
        } else {
            // Without the programs a sender whose socket has gone cannot be told: its datagrams are unidentified.
            ASSERT_TRUE(judged()) << extension->log();
            std::cout << "without the BPF programs, " << allowedSink.received() << " of " << count << " of "
                      << program << "'s datagrams arrived\n";
        }
        ASSERT_NO_FATAL_FAILURE(apply({unrelatedIdentifier, "path." + program.string()}, true));
        for (int round = 0; round < count; ++round) {
            sendAndExit(program, blockedSink);
        }
        ASSERT_TRUE(judged()) << extension->log();
        EXPECT_EQ(blockedSink.received(), 0) << program << " while blocked";
    }
}

INSTANTIATE_TEST_SUITE_P(, KernelHostShortLivedSenders, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("WithBpf") : std::string("WithoutBpf");
});

} // namespace
} // namespace halvern::testing
