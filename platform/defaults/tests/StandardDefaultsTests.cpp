// The app's standard defaults once root protects them: which database a process reads and writes, and who
// may change them through the standard-defaults service. The parts that need a root-owned database or a
// program run as another user need root (as in CI); elsewhere they are skipped.
#include "platform/defaults/Defaults.h"
#include "platform/defaults/ProtectedDefaults.h"
#include "platform/defaults/StandardDefaultsService.h"
#include "platform/paths/Paths.h"
#include "foundation/ProductIdentifiers.h"
#include "tests/support/LineProcess.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace halvern::defaults {
namespace {

namespace fs = std::filesystem;
using testing::TestIdentity;
using testing::TestKey;

constexpr uid_t nobody = 65534;
constexpr uid_t daemonUser = 1;

fs::path personalFile() {
    return paths::preferencesFolder() / (std::string(standardDomain) + ".sqlite");
}

struct stat statusOf(const fs::path& location) {
    struct stat status {};
    ::lstat(location.c_str(), &status);
    return status;
}

class StandardDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a protected database belongs to root";
        }
        fs::permissions(root.path(), fs::perms(0755));
    }

    testing::TemporaryRoot root;
};

TEST_F(StandardDefaultsTest, TheProtectedDatabaseIsChosenOnceRootMadeIt) {
    const auto standard = Defaults::standard();
    ASSERT_TRUE(standard->set(1, "halvern.kept"));
    EXPECT_EQ(standard->databaseFile(), personalFile());

    const Dictionary nested{{"profiles", Array{Value("home"), Value(Data{1, 2})}}};
    ASSERT_TRUE(protection::makeStandard(0, {{"halvern.kept", 1}, {"halvern.automation", nested}}));
    const auto file = protection::standardFile(0);
    EXPECT_EQ(statusOf(file.parent_path()).st_mode & 07777, 0750u);
    EXPECT_EQ(statusOf(file).st_mode & 07777, 0640u);
    EXPECT_EQ(statusOf(file).st_uid, 0u);
    // What the user reads is a copy of root's own database, which the user may not open.
    const auto store = Defaults::privateFileOf(file);
    EXPECT_EQ(statusOf(store).st_mode & 07777, 0600u);
    EXPECT_EQ(statusOf(store).st_uid, 0u);

    // The object made before moves over; root writes the protected database itself.
    EXPECT_EQ(standard->databaseFile(), store);
    EXPECT_EQ(standard->dictionary("halvern.automation"), nested);
    ASSERT_TRUE(standard->set(true, "halvern.filterEnabled"));
    EXPECT_EQ(Defaults(file, true).boolean("halvern.filterEnabled"), true);
    EXPECT_EQ(Defaults(personalFile(), false).object("halvern.filterEnabled"), std::nullopt);

    // The user's own file no longer counts, and the values are taken over once only.
    ASSERT_TRUE(Defaults(personalFile(), false).set(99, "halvern.kept"));
    ASSERT_TRUE(protection::makeStandard(0, {{"halvern.kept", 5}}));
    EXPECT_EQ(Defaults::standard()->integer("halvern.kept"), 1);
}

TEST_F(StandardDefaultsTest, NothingButRootsOwnDatabaseInRootsOwnFolderIsProtected) {
    ASSERT_TRUE(protection::makeStandard(0, {}));
    const auto real = protection::standardFile(0);
    const auto top = paths::protectedDefaultsFolder();
    fs::create_directories(top / "linked-file");
    fs::create_symlink(real, top / "linked-file" / real.filename());
    fs::create_directories(top / "foreign");
    fs::copy_file(real, top / "foreign" / real.filename());
    ASSERT_EQ(::chown((top / "foreign" / real.filename()).c_str(), nobody, nobody), 0);
    fs::create_directory_symlink(real.parent_path(), top / "linked-folder");
    fs::create_directories(top / "foreign-folder");
    fs::copy_file(real, top / "foreign-folder" / real.filename());
    ASSERT_EQ(::chown((top / "foreign-folder").c_str(), nobody, nobody), 0);

    EXPECT_TRUE(protection::isProtected(real));
    for (const auto* place : {"missing", "linked-file", "foreign", "linked-folder", "foreign-folder"}) {
        EXPECT_FALSE(protection::isProtected(top / place / real.filename())) << place;
    }
}

// The standard-defaults service as the app and other programs of a user meet it.
class StandardDefaultsServiceTest : public StandardDefaultsTest {
protected:
    void SetUp() override {
        StandardDefaultsTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        service = StandardDefaultsService::start(standardDefaultsClientRequirement());
        ASSERT_TRUE(service);
        const std::pair<std::string, std::optional<TestIdentity>> programs[] = {
            {"app",
             TestIdentity{TestKey::development, std::string(identifiers::application), testing::projectTeam}},
            {"tool", TestIdentity{TestKey::development, "com.tovesmark.halvern.ctl", testing::projectTeam}},
            {"unsigned", std::nullopt},
        };
        for (const auto& [name, identity] : programs) {
            const auto copy = root.path() / "programs" / name;
            if (identity) {
                signing.signedCopy(HALVERN_GROUP_SUITE_PROGRAM, copy, *identity);
            } else {
                fs::create_directories(copy.parent_path());
                fs::copy_file(HALVERN_GROUP_SUITE_PROGRAM, copy);
            }
            // Installed as an installation installs the app, which a service serves only when started so.
            testing::installForSecureExecution(copy);
        }
        // The user's own defaults, as it kept them before the helper came.
        ASSERT_TRUE(Defaults(personalFile(), false).set("before", "halvern.scripting.consent"));
        for (const auto& location : {paths::preferencesFolder(), personalFile()}) {
            ASSERT_EQ(::chown(location.c_str(), nobody, nobody), 0);
        }
    }

    void TearDown() override {
        if (service) {
            service->invalidate();
        }
    }

    // The last line a copy of the program printed, run as `user` in its own group. The service runs in this
    // unsigned test, so the program does not check it.
    std::string run(const std::string& program, uid_t user, std::vector<std::string> arguments) {
        std::vector<std::string> words{"--reuid=" + std::to_string(user),
                                       "--regid=" + std::to_string(user),
                                       "--clear-groups",
                                       (root.path() / "programs" / program).string(),
                                       "--host-requirement",
                                       "",
                                       "--standard"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        testing::LineProcess process("/usr/bin/setpriv", words);
        std::string last;
        while (auto line = process.nextLine(60)) {
            last = std::move(*line);
        }
        process.finish();
        return last;
    }

    testing::TestSigning signing{root};
    std::shared_ptr<StandardDefaultsService> service;
};

TEST_F(StandardDefaultsServiceTest, OnlyTheAppChangesTheDefaultsOfItsOwnUser) {
    const auto protectedFile = protection::standardFile(nobody);
    // Another program of the team can neither have them protected nor change them once they are.
    EXPECT_EQ(run("tool", nobody, {"set", "halvern.filterEnabled", R"({"boolean":false})"}), "stored");
    EXPECT_FALSE(fs::exists(protectedFile));
    EXPECT_EQ(Defaults(personalFile(), false).boolean("halvern.filterEnabled"), false);

    // The app's first change has them protected, with what the user kept so far decoded into typed values.
    EXPECT_EQ(run("app", nobody, {"set", "halvern.rule.blocked", R"({"boolean":false})"}), "stored");
    ASSERT_TRUE(protection::isProtected(protectedFile));
    EXPECT_EQ(statusOf(protectedFile).st_gid, nobody);
    Defaults stored(protectedFile, true);
    EXPECT_EQ(stored.boolean("halvern.rule.blocked"), false);
    EXPECT_EQ(stored.string("halvern.scripting.consent"), "before");
    EXPECT_EQ(stored.boolean("halvern.filterEnabled"), false);
    EXPECT_EQ(run("app", nobody, {"read", "halvern.rule.blocked"}), R"({"boolean":false})");

    for (const auto* program : {"tool", "unsigned"}) {
        EXPECT_EQ(run(program, nobody, {"set", "halvern.rule.blocked", R"({"boolean":true})"}), "refused")
            << program;
        EXPECT_EQ(run(program, nobody, {"send", "halvern.rule.blocked", R"({"boolean":true})"}), "refused")
            << program;
        EXPECT_EQ(run(program, nobody, {"remove", "halvern.rule.blocked"}), "refused") << program;
    }
    EXPECT_EQ(stored.boolean("halvern.rule.blocked"), false);

    // The app of another user changes that user's defaults only.
    EXPECT_EQ(run("app", daemonUser, {"set", "halvern.rule.blocked", R"({"boolean":true})"}), "stored");
    EXPECT_EQ(Defaults(protection::standardFile(daemonUser), true).boolean("halvern.rule.blocked"), true);
    EXPECT_EQ(stored.boolean("halvern.rule.blocked"), false);

    EXPECT_EQ(run("app", nobody, {"remove", "halvern.rule.blocked"}), "stored");
    EXPECT_EQ(stored.object("halvern.rule.blocked"), std::nullopt);
}

} // namespace
} // namespace halvern::defaults
