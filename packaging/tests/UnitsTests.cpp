// The systemd units of an installation. systemd-analyze finds nothing wrong with them; their ExecStart lines,
// run as the units would run them (packaging/tests/run-as-unit: only the units' capabilities, no new
// privileges, their system-call filter and address families, the socket unit's sockets handed over) under a
// temporary root, do their jobs: the helper answers on the sockets it is handed, and the extension's kernel
// host filters the traffic of a network namespace of the test's own.
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "shared/bridge/TrafficBridgeContract.h"
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

const std::string helperUnit = "com.tovesmark.halvern.trafficbridge.service";
const std::string socketUnit = "com.tovesmark.halvern.trafficbridge.socket";
const std::string extensionUnit = "com.tovesmark.halvern.Proxy.service";

fs::path unitFile(const std::string& name) {
    return fs::path(HALVERN_UNITS_FOLDER) / name;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The unit with the program of its ExecStart line replaced by `program`.
void copyUnit(const std::string& name, const fs::path& folder, const std::optional<fs::path>& program) {
    auto text = contents(unitFile(name));
    if (const auto start = text.find("ExecStart="); program && start != std::string::npos) {
        const auto from = start + std::string("ExecStart=").size();
        text.replace(from, text.find_first_of(" \n", from) - from, program->string());
    }
    std::ofstream(folder / name) << text;
}

TEST(Units, SystemdAnalyzeVerifiesThemAndTheirExposureStaysLow) {
    TemporaryFolder folder;
    copyUnit(helperUnit, folder.path(), builtProgram("helper/HalvernTrafficBridge"));
    copyUnit(socketUnit, folder.path(), std::nullopt);
    copyUnit(extensionUnit, folder.path(), builtProgram("extension/com.tovesmark.halvern.Proxy"));
    const auto verified = runProgram("/usr/bin/systemd-analyze",
                                     {"verify", (folder.path() / helperUnit).string(),
                                      (folder.path() / socketUnit).string(), (folder.path() / extensionUnit).string()});
    EXPECT_EQ(verified.exitStatus, 0) << verified.standardError;
    EXPECT_EQ(verified.standardError, "");

    // systemd's rating, from 0 (nothing exposed) to 10: what the helper needs is little; the kernel host needs
    // the network and the BPF and /proc capabilities that let it see every process's traffic.
    for (const auto& [unit, ceiling] : {std::pair{helperUnit, 2.5}, std::pair{extensionUnit, 3.5}}) {
        const auto rated =
            runProgram("/usr/bin/systemd-analyze", {"security", "--offline=yes", (folder.path() / unit).string()});
        const auto at = rated.standardOutput.find("exposure level for " + unit + ": ");
        ASSERT_NE(at, std::string::npos) << rated.standardOutput << rated.standardError;
        const double level = std::stod(rated.standardOutput.substr(at + unit.size() + 21));
        std::cout << unit << ": exposure " << level << "\n";
        EXPECT_LE(level, ceiling) << rated.standardOutput;
    }
}

class UnitPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the units run their programs as root";
        }
    }

    // The program of a unit run as the unit would run it, its output in a log under the root.
    std::unique_ptr<BackgroundProgram> runAsUnit(const std::string& unit, const fs::path& program,
                                                 const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments{HALVERN_RUN_AS_UNIT, unitFile(unit).string(), "--program", program.string(),
                                           "--runtime-folder", paths::runtimeFolder().string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return std::make_unique<BackgroundProgram>("/usr/bin/python3", arguments, root.path() / "logs" / (unit + ".log"));
    }

    void startHelper() {
        helper = runAsUnit(helperUnit, builtProgram("helper/HalvernTrafficBridge"),
                           {"--socket-unit", unitFile(socketUnit).string()});
        ASSERT_TRUE(eventually([&] {
            return app.reply(BridgeService::ledger, "usageSince:until:withReply:", {"0", "1e10"}).has_value() ||
                   !helper->isRunning();
        }));
        ASSERT_TRUE(helper->isRunning()) << helper->log();
    }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> helper;
};

TEST_F(UnitPrograms, TheHelperServesOnTheSocketsItsUnitHandsIt) {
    startHelper();
    for (const auto& service : {std::string(trafficbridge::ledgerServiceName), trafficbridge::rulesServiceName(),
                                std::string("com.tovesmark.halvern.GroupDefaults"),
                                std::string("com.tovesmark.halvern.StandardDefaults")}) {
        struct stat status {};
        ASSERT_EQ(::stat(paths::serviceSocket(service).c_str(), &status), 0) << service;
        EXPECT_EQ(status.st_mode & 07777, 0666u) << service;
    }
    const auto published = json::encode(TrafficRulePublication{{"com.example.blocked"}, TrafficHistoryPolicy::defaultPolicy()});
    EXPECT_EQ(app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {*published}), "YES") << helper->log();
    EXPECT_TRUE(helper->isRunning()) << helper->log();
}

// What an installation relies on, under the unit's limits: the helper reads whether a peer of another user was
// started in secure execution. The app (a stand-in signed as it) started by a desktop user is served when it is
// installed setgid, as the package installs the app, and not when it is not.
TEST_F(UnitPrograms, TheHelperServesTheAppOfADesktopUserOnlyInSecureExecution) {
    startHelper();
    ::chmod(root.path().c_str(), 0755);
    struct stat container {};
    ASSERT_EQ(::stat(paths::applicationGroupContainer().c_str(), &container), 0);
    const auto programs = root.path() / "programs";
    const auto installed = bridge.signing().signedCopy(HALVERN_ATTACKER, programs / "installed", applicationIdentity());
    installForSecureExecution(installed);
    const auto copy = bridge.signing().signedCopy(HALVERN_ATTACKER, programs / "copy", applicationIdentity());
    for (const auto& [program, served] : {std::pair{installed, true}, std::pair{copy, false}}) {
        const auto run = runProgram("/usr/bin/setpriv",
                                    {"--reuid=nobody", "--regid=nogroup", "--groups=" + std::to_string(container.st_gid),
                                     program.string(), "call", std::string(trafficbridge::ledgerServiceName),
                                     trafficbridge::selectors::usage, "real:0", "real:1e10"});
        EXPECT_EQ(run.standardOutput, served ? "reply 4\n" : "refused\n") << program << "\n" << helper->log();
    }
}

TEST_F(UnitPrograms, TheKernelHostFiltersWithOnlyItsUnitsCapabilities) {
    if (!enterPrivateNetworkNamespace()) {
        GTEST_SKIP() << "needs a network namespace of its own";
    }
    startHelper();
    // Loopback traffic too, the only traffic of this namespace (the unit lets it pass unfiltered).
    const auto extension = runAsUnit(extensionUnit, builtProgram("extension/com.tovesmark.halvern.Proxy"),
                                     {"--extra-argument=--filter-loopback"});
    netfilter::FilterConfiguration configuration;
    configuration.filterDataProviderBundleIdentifier = "com.tovesmark.halvern.Proxy";
    configuration.localizedDescription = "Halvern Traffic Control";
    configuration.enabled = true;
    ASSERT_TRUE(netfilter::saveFilterConfiguration(configuration));
    const auto log = root.path() / "logs" / (extensionUnit + ".log");
    // The host loads its BPF programs and installs its rules first, which on a loaded machine takes a while.
    ASSERT_NE(readFileOnceItHolds(log, "Kernel host is filtering", 90).find("Kernel host is filtering"),
              std::string::npos)
        << extension->log();
#if HALVERN_SOCKET_CREATORS
    EXPECT_EQ(extension->log().find("looked up through /proc"), std::string::npos)
        << "the socket-creator program did not load or attach: " << extension->log();
#endif

    LocalHttpServer server(1000);
    const auto curl = root.path() / "bin" / "curl-copy";
    const auto otherCurl = root.path() / "bin" / "curl-other";
    fs::create_directories(curl.parent_path());
    fs::copy_file("/usr/bin/curl", curl);
    fs::copy_file("/usr/bin/curl", otherCurl);
    const auto fetches = [&](const fs::path& program) {
        const auto run = runProgram(program, {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
                                              "--max-time", "10", server.url()},
                                    20);
        return run.exitStatus == 0 && run.standardOutput == "200";
    };
    ASSERT_TRUE(fetches(curl)) << extension->log();
    const auto published =
        json::encode(TrafficRulePublication{{"path." + fs::canonical(curl).string()}, TrafficHistoryPolicy::defaultPolicy()});
    ASSERT_EQ(app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {*published}), "YES");
    EXPECT_TRUE(eventually([&] { return !fetches(curl); })) << extension->log();
    // With a rule in force every program is judged by where its file lies: under the unit's system call filter
    // too, the program no rule names is found and let through.
    EXPECT_TRUE(fetches(otherCurl)) << extension->log();

    // systemd stops the unit with SIGTERM: the rules go with it.
    extension->stop(SIGTERM);
    const auto rules = runProgram("/usr/sbin/iptables-nft", {"-w", "-S", "OUTPUT"});
    EXPECT_EQ(rules.standardOutput.find("HALVERN-OUT"), std::string::npos) << rules.standardOutput;
}

} // namespace
} // namespace halvern::testing
