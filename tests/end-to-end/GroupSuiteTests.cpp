// The application group's defaults in an installation's shape: the real helper hosts the group-suite
// service and keeps the database to root and the group, so that a program running as another user can
// neither plant an owner in the observed-owner registry nor a catalogue, and only the team's programs
// change the suite. Attackers run as nobody, which needs a root test (as in CI); elsewhere it is skipped.
#include "shared/ownership/ObservedOwnerRegistry.h"
#include "shared/ownership/UniversalApplicationCatalogue.h"
#include "shared/bridge/TrafficBridgeContract.h"
#include "platform/defaults/Defaults.h"
#include "platform/defaults/GroupDefaultsProtocol.h"
#include "foundation/Base64.h"
#include "tests/end-to-end/support/TrafficBridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& file) {
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(GroupSuite, OnlyTheTeamChangesTheGroupsDefaultsHeldByTheHelper) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running a program as nobody needs root";
    }
    // The helper's service and what its clients require of it are those of the helper's own services.
    EXPECT_EQ(defaults::groupMemberRequirement(), trafficbridge::ledgerRequirement());
    EXPECT_EQ(defaults::groupDefaultsHostRequirement(), trafficbridge::helperRequirement());

    TemporaryRoot root;
    fs::permissions(root.path(), fs::perms(0755));
    TrafficBridgeHarness bridge(root);
    const auto helper = builtProgram("helper/HalvernTrafficBridge");
    EXPECT_EQ(runProgram(codesignTool(), {"verify", "--requirement", defaults::groupDefaultsHostRequirement(),
                                          helper.string()})
                  .exitStatus,
              0);

    // What an earlier version left: a container and files that every user could write. The database is root's
    // alone, the group reads its published copy.
    const auto database = defaults::Defaults::groupSuiteFile();
    const auto store = defaults::Defaults::privateFileOf(database).string();
    ASSERT_TRUE(defaults::Defaults(database, true).set("kept", ObservedOwnerRegistry::defaultsKey));
    fs::permissions(bridge.container(), fs::perms(0777));
    const std::pair<std::string, unsigned> modes[] = {
        {database.string(), 0640}, {store, 0600}, {store + "-wal", 0600}, {store + "-shm", 0600}};
    ASSERT_TRUE(fs::exists(database) && fs::exists(store));
    for (const auto& [file, mode] : modes) {
        if (fs::exists(file)) {
            fs::permissions(file, fs::perms(0666));
        }
    }
    bridge.start();
    ASSERT_TRUE(waitForService(defaults::groupDefaultsServiceName));
    EXPECT_EQ(modeOf(bridge.container()), 0750u);
    for (const auto& [file, mode] : modes) {
        if (fs::exists(file)) {
            EXPECT_EQ(modeOf(file), mode) << file;
        }
    }

    struct stat status {};
    ASSERT_EQ(::stat(database.c_str(), &status), 0);
    const auto programs = root.path() / "programs";
    const auto stranger = unsignedCopy(HALVERN_GROUP_SUITE_PROGRAM, programs / "stranger");
    const auto teamProgram =
        bridge.signing().signedCopy(HALVERN_GROUP_SUITE_PROGRAM, programs / "app", applicationIdentity());
    installForSecureExecution(teamProgram);

    // A registry that confirms the stranger as an allowed application, and a catalogue that declares it a
    // service of one.
    const std::string document = R"({"owners":[{"path":")" + stranger.string() +
                                 R"(","bundleIdentifier":"com.example.browser","userConfirmed":true}]})";
    const auto encoded = std::string(R"({"data":")") +
                         base64::encode(std::vector<std::uint8_t>(document.begin(), document.end())) +
                         R"("})";
    EXPECT_EQ(groupSuiteProgramAsNobody(stranger, {"overwrite"}, status.st_gid), "refused");
    for (const auto* key : {ObservedOwnerRegistry::defaultsKey, universalApplicationCatalogKey}) {
        EXPECT_EQ(groupSuiteProgramAsNobody(stranger, {"set", key, encoded}, status.st_gid), "refused") << key;
        EXPECT_EQ(groupSuiteProgramAsNobody(stranger, {"send", key, "\x13\x37 random bytes"}, status.st_gid),
                  "refused")
            << key;
    }
    const auto suite = std::make_shared<defaults::Defaults>(database, true);
    EXPECT_EQ(suite->string(ObservedOwnerRegistry::defaultsKey), "kept");
    EXPECT_EQ(suite->object(universalApplicationCatalogKey), std::nullopt);

    // The app, signed by the team and started in secure execution, changes it through the helper.
    EXPECT_EQ(groupSuiteProgramAsNobody(teamProgram,
                                        {"set", "halvern.sharedBlockedRulesRevision", R"({"integer":3})"},
                                        status.st_gid),
              "stored");
    EXPECT_EQ(suite->integer("halvern.sharedBlockedRulesRevision"), 3);
    EXPECT_EQ(modeOf(database), 0640u);
}

} // namespace
} // namespace halvern::testing
