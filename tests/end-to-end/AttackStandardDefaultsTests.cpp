// Attacks on the app's standard defaults (the user's decisions: which applications are allowed, which
// programs may switch the firewall off) by a program of the same user: once the helper protects them, a
// program running as the app's own user can write, replace or link none of them, its writes to the user's
// old file are ignored, and the helper refuses its changes. Both the app and the attacker run as nobody, in the
// group of the application group's container as the installation's desktop users are.
#include "platform/defaults/Defaults.h"
#include "platform/defaults/GroupDefaultsProtocol.h"
#include "platform/defaults/ProtectedDefaults.h"
#include "platform/paths/Paths.h"
#include "shared/bridge/TrafficBridgeContract.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/support/LineProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

const std::string ruleKey = "halvern.rule.com.example.blocked";
const std::string consentKey = "halvern.scripting.consent";

// Every line a copy of the group-suite program printed for its standard defaults, run as nobody in the
// container's group. It does not check the helper (nobody may not inspect a root process); GroupSuite checks
// the helper's signature.
std::vector<std::string> runAsNobody(const fs::path& program, const std::vector<std::string>& arguments) {
    struct stat container {};
    EXPECT_EQ(::stat(paths::applicationGroupContainer().c_str(), &container), 0);
    std::vector<std::string> words{"--reuid=nobody",
                                   "--regid=nogroup",
                                   "--groups=" + std::to_string(container.st_gid),
                                   program.string(),
                                   "--host-requirement",
                                   "",
                                   "--standard"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    LineProcess process("/usr/bin/setpriv", words);
    std::vector<std::string> lines;
    while (auto line = process.nextLine(60)) {
        lines.push_back(std::move(*line));
    }
    process.finish();
    return lines;
}

std::string last(const std::vector<std::string>& lines) {
    return lines.empty() ? std::string() : lines.back();
}

TEST(AttackStandardDefaults, AProgramOfTheAppsOwnUserChangesNoneOfItsDecisions) {
    if (!canRunAsNobody()) {
        GTEST_SKIP() << "running a program as nobody needs root";
    }
    EXPECT_EQ(defaults::standardDefaultsClientRequirement(), trafficbridge::rulesRequirement());
    TemporaryRoot root;
    openToEveryone(root.path());
    // The user's own folder of preferences, which every program of the user may write.
    fs::create_directories(paths::preferencesFolder());
    ASSERT_EQ(::chown(paths::preferencesFolder().c_str(), nobodyUser, nobodyGroup), 0);
    TrafficBridgeHarness bridge(root);
    bridge.start();
    ASSERT_TRUE(waitForService(defaults::standardDefaultsServiceName));

    const auto programs = root.path() / "programs";
    const auto app =
        bridge.signing().signedCopy(HALVERN_GROUP_SUITE_PROGRAM, programs / "app", applicationIdentity());
    installForSecureExecution(app);
    const auto attacker = unsignedCopy(HALVERN_GROUP_SUITE_PROGRAM, programs / "attacker");

    // The app blocks an application and lets no program switch the firewall off.
    ASSERT_EQ(last(runAsNobody(app, {"set", ruleKey, R"({"integer":0})"})), "stored");
    ASSERT_EQ(last(runAsNobody(app, {"set", consentKey, R"({"dictionary":{}})"})), "stored");
    const auto file = defaults::protection::standardFile(nobodyUser);
    ASSERT_TRUE(defaults::protection::isProtected(file));
    const auto rule = last(runAsNobody(app, {"read", ruleKey}));
    const auto consent = last(runAsNobody(app, {"read", consentKey}));
    EXPECT_EQ(rule, R"({"integer":0})");
    EXPECT_EQ(consent, R"({"dictionary":{}})");

    // On disk: the database and its folder are root's; the user's old file takes the write but counts no
    // more.
    const auto onDisk = runAsNobody(attacker, {"attack-standard", ruleKey, R"({"integer":3})"});
    EXPECT_EQ(onDisk, (std::vector<std::string>{"write EACCES", "unlink EACCES", "move EACCES", "link EACCES",
                                                "personal stored"}));
    // Through the helper: refused, whatever the call.
    const std::string consentGiven = R"({"dictionary":{"/tmp/attacker":{"boolean":true}}})";
    EXPECT_EQ(last(runAsNobody(attacker, {"set", ruleKey, R"({"integer":3})"})), "refused");
    EXPECT_EQ(last(runAsNobody(attacker, {"set", consentKey, consentGiven})), "refused");
    EXPECT_EQ(last(runAsNobody(attacker, {"send", consentKey, consentGiven})), "refused");
    EXPECT_EQ(last(runAsNobody(attacker, {"remove", ruleKey})), "refused");

    EXPECT_EQ(last(runAsNobody(app, {"read", ruleKey})), rule);
    EXPECT_EQ(last(runAsNobody(app, {"read", consentKey})), consent);
    EXPECT_TRUE(defaults::protection::isProtected(file));
}

} // namespace
} // namespace halvern::testing
