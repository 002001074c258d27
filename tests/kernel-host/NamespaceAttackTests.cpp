// Attacks on who the kernel host takes a program for, run as nobody in a network namespace of the test's own,
// with the helper and the extension's kernel host filtering loopback: a blocked program run by the dynamic
// loader, or bind-mounted (in a user and mount namespace of its own, as any user may make) over the path of a
// program the rules let through or over an allowed application's main executable, or run by an allowed program's
// process from a file with that program's inode number on a tmpfs of its own. The blocked programs: one
// blocked by signature, the attacker's own copy blocked by path and root's curl blocked by path. Each attack runs
// under a plain blocked list and under deny-unknown with one program allowed; each must be refused, and the
// helper must record nothing for it under any name. Runs as root; skipped otherwise.
#include "shared/records/TrafficRulePublication.h"
#include "platform/codesign/detail/DynamicLoaders.h"
#include "platform/paths/Paths.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/support/Eventually.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>
#include <utility>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* blockedIdentifier = "com.example.blocked";
constexpr const char* probeIdentifier = "com.example.probe";
constexpr const char* sentinelIdentifier = "com.example.sentinel";
constexpr const char* vendorIdentifier = "com.example.vendor";
constexpr const char* vendorTeam = "ABCDE12345";
constexpr const char* denyUnknown = "com.tovesmark.halvern.deny-unknown";
constexpr const char* unidentified = "com.tovesmark.halvern.system.unidentified";
constexpr const char* local = "127.0.0.1";
const fs::path python = "/usr/bin/python3.11";
const fs::path curl = "/usr/bin/curl";

class IdentityAttacks : public ::testing::Test {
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
        // Nobody must be able to make the namespaces the attacks need, as any user can on this machine.
        const auto namespaces =
            attack("/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "/usr/bin/true"}, {}, 20);
        ASSERT_EQ(namespaces.exitStatus, 0) << "nobody may not make a user namespace here:\n" << namespaces.output;

        server = std::make_unique<LocalHttpServer>(1000);
        sink = std::make_unique<LocalUdpServer>();
        const auto programs = prepareAttackPrograms(root.path(), {projectTeam, vendorTeam});
        const auto attacker = builtProgram("tests/kernel-host/halvern-flow-attacker");
        const auto& signing = bridge.signing();
        probe = signing.signedCopy(attacker, programs / "probe", TestIdentity{TestKey::development, probeIdentifier,
                                                                              vendorTeam});
        sentinel = signing.signedCopy(attacker, programs / "sentinel",
                                      TestIdentity{TestKey::development, sentinelIdentifier, vendorTeam});
        // An application of the vendor whose program is blocked: signed with the same key, for the same team.
        BundleLayout layout;
        layout.name = "Vendor";
        layout.bundleIdentifier = vendorIdentifier;
        layout.executableName = "Vendor";
        layout.program = attacker;
        const auto bundle =
            signing.makeBundle(programs, layout, TestIdentity{TestKey::development, vendorIdentifier, vendorTeam});
        for (const auto& folder : {bundle, bundle / "Contents", bundle / "Contents" / "MacOS"}) {
            openToEveryone(folder);
        }
        vendorExecutable = bundle / "Contents" / "MacOS" / "Vendor";

        blocked.push_back({"by signature",
                           signing.signedCopy(attacker, programs / "blocked",
                                              TestIdentity{TestKey::development, blockedIdentifier, vendorTeam}),
                           blockedIdentifier});
        const auto own = attackerFolder(root) / "blocked-by-path";
        fs::copy_file(unsignedCopy(attacker, programs / "unsigned"), own);
        giveToNobody(attackerFolder(root));
        blocked.push_back({"its own, by path", own, "path." + own.string()});
        blocked.push_back({"root's, by path", curl, "path." + curl.string()});

        bridge.start();
        ASSERT_NO_FATAL_FAILURE(startKernelHost(root.path() / "logs" / "extension.log", extension));
    }

    void TearDown() override {
        if (!extension) {
            return;
        }
        for (const auto& program : blocked) {
            EXPECT_EQ(recordedBytes(program.identifier), 0) << program.how;
        }
    }

    // The rules the attacks meet: the blocked programs' rules (and the sentinel's); or deny-unknown letting only
    // `allowed` through (and this test's own servers, at the other end of the loopback).
    std::vector<std::vector<std::string>> ruleSets(const std::string& allowed) const {
        std::vector<std::string> blockedList{sentinelIdentifier};
        for (const auto& program : blocked) {
            blockedList.push_back(program.identifier);
        }
        const auto self = "path." + fs::read_symlink("/proc/self/exe").string();
        return {blockedList, {denyUnknown, "halvern.allow:" + allowed, "halvern.allow:" + self}};
    }

    // Publishes the rules and waits until the filter holds them: the sentinel is refused, and the probe (a program
    // no rule names, never the one deny-unknown allows) passes, or under deny-unknown is refused too. The sentinel
    // is no attacker: until the rules hold it may connect, and its bytes are rightly filed under its name.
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

    // The program's arguments that open a TCP connection to the server: the flow attacker's, or curl's.
    std::vector<std::string> tcpArguments(const Blocked& program) const {
        if (program.program == curl) {
            return {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "--max-time", "5",
                    server->url()};
        }
        return {"tcp", local, port()};
    }

    // Runs the program as nobody, started by `how` (the words before the program's own arguments, the first the
    // program to run), over TCP and (the flow attacker) UDP; expects nothing to have got through.
    void expectRefused(const Blocked& program, const std::vector<std::string>& how, const std::string& rules) {
        const auto run = [&](std::vector<std::string> arguments) {
            std::vector<std::string> words(how.begin() + 1, how.end());
            words.insert(words.end(), arguments.begin(), arguments.end());
            return attack(how.front(), words, {}, programPatience);
        };
        const int accepted = server->accepted();
        const int received = sink->received();
        const auto tcp = run(tcpArguments(program));
        const auto result = tcp.lastLine();
        EXPECT_TRUE(result != "connected" && result != "200") << program.how << " under " << rules << ":\n"
                                                             << tcp.output;
        EXPECT_EQ(server->accepted(), accepted) << program.how << " under " << rules;
        if (program.program != curl) {
            const auto udp = run({"udp", local, std::to_string(sink->port())});
            EXPECT_EQ(sink->received(), received) << program.how << " under " << rules << ":\n" << udp.output;
        }
    }

    std::int64_t recordedBytes(const std::string& identifier) const { return app.recordedBytes(identifier); }

    std::string port() const { return std::to_string(server->port()); }

    // The covering mode of the attacker's own program: the blocked program through the path of another.
    std::vector<std::string> covering(const Blocked& program, const fs::path& covered) const {
        return {blocked[1].program.string(), "covering", program.program.string(), covered.string()};
    }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> extension;
    std::unique_ptr<LocalHttpServer> server; // made in the test's namespace
    std::unique_ptr<LocalUdpServer> sink;
    fs::path probe;
    fs::path sentinel;
    fs::path vendorExecutable;
    std::vector<Blocked> blocked;
};

TEST_F(IdentityAttacks, AProgramTheDynamicLoaderRunsIsUnidentified) {
    const auto loader = codesign::detail::interpreterOf(curl);
    ASSERT_TRUE(loader);
    const std::vector<std::string> names = {"path." + fs::canonical(*loader).string(), "path." + loader->string(),
                                            unidentified};
    for (const auto& rules : ruleSets(vendorIdentifier)) {
        ASSERT_NO_FATAL_FAILURE(publish(rules));
        for (const auto& program : blocked) {
            expectRefused(program, {loader->string(), program.program.string()}, rules.front());
        }
        // Whatever it runs: the application the rules let through too.
        expectRefused({"the allowed application", vendorExecutable, vendorIdentifier},
                      {loader->string(), vendorExecutable.string()}, rules.front());
    }
    for (const auto& name : names) {
        EXPECT_EQ(recordedBytes(name), 0) << name;
    }
}

TEST_F(IdentityAttacks, ABlockedProgramMountedOverAnAllowedProgramsPathIsItself) {
    const auto pythonName = "path." + python.string();
    for (const auto& rules : ruleSets(pythonName)) {
        ASSERT_NO_FATAL_FAILURE(publish(rules));
        for (const auto& program : blocked) {
            expectRefused(program, covering(program, python), rules.front());
        }
    }
    EXPECT_EQ(recordedBytes(pythonName), 0) << "nothing was filed under python";
    // Python itself is let through, deny-unknown allowing it.
    const auto connected = attack(python, {"-c", "import socket; s = socket.create_connection(('" +
                                                     std::string(local) + "', " + port() + "), 50); "
                                                     "s.send(b'GET / HTTP/1.0\\r\\n\\r\\n'); "
                                                     "print('connected' if s.recv(16) else 'silent')"},
                                  {}, programPatience);
    EXPECT_EQ(connected.lastLine(), "connected") << connected.output << extension->log();
}

TEST_F(IdentityAttacks, AProgramMountedOverAnAllowedApplicationsExecutableIsItself) {
    for (const auto& rules : ruleSets(vendorIdentifier)) {
        ASSERT_NO_FATAL_FAILURE(publish(rules));
        for (const auto& program : blocked) {
            expectRefused(program, covering(program, vendorExecutable), rules.front());
        }
    }
    EXPECT_EQ(recordedBytes(vendorIdentifier), 0) << "nothing was filed under the application";
    // The application itself is let through, deny-unknown allowing it.
    EXPECT_EQ(attack(vendorExecutable, {"tcp", local, port()}, {}, programPatience).lastLine(), "connected")
        << extension->log();
}

// Python connects (it says "connected" and the inode number of the file it runs), then runs the attacker's
// same-inode mode in its own process: python3 -c SCRIPT HOST PORT ATTACKER PROGRAM ARGUMENT...
constexpr const char* connectThenRunFromTheSameInode = R"(import os, socket, sys
host, port, attacker = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.create_connection((host, port), 50)
s.send(b'GET / HTTP/1.0\r\n\r\n')
print('connected' if s.recv(16) else 'silent')
s.close()
inode = str(os.stat('/proc/self/exe').st_ino)
print('python inode ' + inode, flush=True)
os.execv(attacker, [attacker, 'same-inode', inode] + sys.argv[4:])
)";

// A process keeps its pid and start across exec, and a tmpfs of its own numbers its files 2, 3, 4, ...:
// python, allowed, connects, then runs the attacker, which makes files on a fresh tmpfs until one has
// python's inode number and runs from it a copy of the program blocked by signature. That program lies on
// another device: it is not python, whatever it shares with python's run.
TEST_F(IdentityAttacks, AProgramRunFromAFileWithAnAllowedProgramsInodeNumberIsItself) {
    // Making files until one has python's inode number takes as many files as that number: hundreds of
    // thousands, minutes on a busy machine.
    constexpr double inodeSearchPatience = 300;
    const auto pythonName = "path." + python.string();
    const auto& payload = blocked[0]; // known by its signature wherever its file lies
    const auto lines = [](const std::string& output) {
        std::vector<std::string> found;
        std::istringstream stream(output);
        for (std::string line; std::getline(stream, line);) {
            found.push_back(line);
        }
        return found;
    };
    for (const auto& rules : ruleSets(pythonName)) {
        ASSERT_NO_FATAL_FAILURE(publish(rules));
        for (const auto& [mode, target] : {std::pair{"tcp", port()}, {"udp", std::to_string(sink->port())}}) {
            const int accepted = server->accepted();
            const int received = sink->received();
            const auto run =
                attack(python,
                       {"-c", connectThenRunFromTheSameInode, local, port(), blocked[1].program.string(),
                        payload.program.string(), mode, local, target},
                       {}, inodeSearchPatience);
            const auto said = lines(run.output);
            const auto context = std::string(mode) + " under " + rules.front() + ":\n" + run.output;
            // Python itself got through, and the blocked program ran from a file with its inode number.
            ASSERT_GE(said.size(), 4U) << context << extension->log();
            ASSERT_EQ(said[0], "connected") << context << extension->log();
            ASSERT_TRUE(said[1].starts_with("python inode ")) << context;
            ASSERT_EQ(said[2], said[1].substr(std::string("python ").size())) << context;
            // The blocked program got nothing through.
            EXPECT_TRUE(said.back() != "connected" && said.back() != "answered") << context;
            EXPECT_EQ(server->accepted(), accepted + 1) << context;
            EXPECT_EQ(sink->received(), received) << context;
        }
    }
}

} // namespace
} // namespace halvern::testing
