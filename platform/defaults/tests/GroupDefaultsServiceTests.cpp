// The group suite as other users meet it: `nobody` may neither write its database nor change it through
// the service unless it runs a program of the team. Tests run as root in CI; elsewhere they are skipped,
// as only root can run a program as another user.
#include "platform/defaults/Defaults.h"
#include "platform/defaults/GroupDefaultsService.h"
#include "platform/paths/Paths.h"
#include "tests/support/LineProcess.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace halvern::defaults {
namespace {

namespace fs = std::filesystem;
using testing::TestIdentity;
using testing::TestKey;

const std::string teamProgram = "team";

// What a program run as `nobody` printed, and how it ended.
struct ProgramRun {
    int exitStatus = -1;
    std::vector<std::string> lines;

    std::string last() const { return lines.empty() ? std::string() : lines.back(); }
};

class GroupDefaultsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "running a program as nobody needs root";
        }
        // nobody must reach the socket and the programs; the container keeps it out on its own.
        fs::permissions(root.path(), fs::perms(0755));
        service = GroupDefaultsService::start(groupMemberRequirement());
        ASSERT_TRUE(service);
        suite = std::make_shared<Defaults>(Defaults::groupSuiteFile(), true);
        ASSERT_TRUE(suite->set("kept", "halvern.kept"));

        const std::pair<std::string, std::optional<TestIdentity>> programs[] = {
            {teamProgram, TestIdentity{TestKey::development, "com.tovesmark.halvern", testing::projectTeam}},
            {"other-team", TestIdentity{TestKey::otherDeveloper, "com.tovesmark.halvern", "ZZ9PLURALZ"}},
            {"untrusted-key",
             TestIdentity{TestKey::untrusted, "com.tovesmark.halvern", testing::projectTeam}},
            {"ad-hoc", TestIdentity::adHoc("com.tovesmark.halvern")},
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
    }

    void TearDown() override {
        if (service) {
            service->invalidate();
        }
    }

    // Runs a copy of the program as nobody, in group nogroup and, when asked, in the suite's group too
    // (as the desktop user is). The service runs in this unsigned test, so the program does not check it.
    ProgramRun runAsNobody(const std::string& program, std::vector<std::string> arguments,
                           bool inGroup = false) {
        struct stat database {};
        ::stat(suite->databaseFile().c_str(), &database);
        std::vector<std::string> words{"--reuid=nobody",
                                       "--regid=nogroup",
                                       inGroup ? "--groups=" + std::to_string(database.st_gid)
                                               : "--clear-groups",
                                       (root.path() / "programs" / program).string(),
                                       "--host-requirement",
                                       ""};
        words.insert(words.end(), arguments.begin(), arguments.end());
        testing::LineProcess process("/usr/bin/setpriv", words);
        ProgramRun run;
        while (auto line = process.nextLine(60)) {
            run.lines.push_back(std::move(*line));
        }
        run.exitStatus = process.finish();
        return run;
    }

    testing::TemporaryRoot root;
    testing::TestSigning signing{root};
    std::shared_ptr<GroupDefaultsService> service;
    std::shared_ptr<Defaults> suite;
};

TEST_F(GroupDefaultsServiceTest, NobodyCannotWriteTheDatabaseItself) {
    for (const bool inGroup : {false, true}) {
        const auto run = runAsNobody(teamProgram, {"overwrite"}, inGroup);
        EXPECT_EQ(run.last(), "refused") << inGroup;
    }
    EXPECT_FALSE(fs::exists(paths::applicationGroupContainer() / "planted"));
    EXPECT_EQ(suite->string("halvern.kept"), "kept");

    // The group reads it directly, and only the group.
    EXPECT_EQ(runAsNobody(teamProgram, {"read", "halvern.kept"}, true).last(), R"({"text":"kept"})");
    EXPECT_EQ(runAsNobody(teamProgram, {"read", "halvern.kept"}, false).last(), "absent");
}

TEST_F(GroupDefaultsServiceTest, OnlyTheTeamsProgramsChangeTheSuiteThroughTheService) {
    // An owner the user never confirmed, as a program would plant it to pass as an allowed application.
    const std::string planted = R"({"text":"planted"})";
    for (const auto* program : {"other-team", "untrusted-key", "ad-hoc", "unsigned"}) {
        EXPECT_EQ(runAsNobody(program, {"set", "halvern.kept", planted}, true).last(), "refused") << program;
        EXPECT_EQ(runAsNobody(program, {"remove", "halvern.kept"}, true).last(), "refused") << program;
    }
    EXPECT_EQ(suite->string("halvern.kept"), "kept");

    EXPECT_EQ(runAsNobody(teamProgram, {"set", "halvern.kept", R"({"integer":7})"}).last(), "stored");
    EXPECT_EQ(suite->integer("halvern.kept"), 7);
    EXPECT_EQ(runAsNobody(teamProgram, {"remove", "halvern.kept"}).last(), "stored");
    EXPECT_EQ(suite->object("halvern.kept"), std::nullopt);
}

TEST_F(GroupDefaultsServiceTest, BytesThatAreNoValueNeverReachTheDatabase) {
    const std::string notValues[] = {"\x13\x37 random bytes", "SQLite format 3", R"({"integer":1.5})", "[]",
                                     ""};
    for (const auto& bytes : notValues) {
        EXPECT_EQ(runAsNobody(teamProgram, {"send", "halvern.kept", bytes}).last(), "refused") << bytes;
    }
    EXPECT_EQ(runAsNobody(teamProgram, {"send", "halvern.kept", R"({"data":"AAEC"})"}).last(), "stored");
    EXPECT_EQ(suite->data("halvern.kept"), (Data{0, 1, 2}));

    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open_v2(suite->databaseFile().c_str(), &database, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(database, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(database);
}

TEST_F(GroupDefaultsServiceTest, ReadModifyWritesThroughTheServiceLoseNoChange) {
    ASSERT_TRUE(suite->set(0, "counter"));
    constexpr int increments = 40;
    // Two programs of the team in the group (they read directly and write through the service) and this
    // process, which writes directly, all at once.
    std::vector<std::unique_ptr<testing::LineProcess>> writers;
    struct stat database {};
    ASSERT_EQ(::stat(suite->databaseFile().c_str(), &database), 0);
    for (int writer = 0; writer < 2; ++writer) {
        writers.push_back(std::make_unique<testing::LineProcess>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--reuid=nobody", "--regid=nogroup",
                                     "--groups=" + std::to_string(database.st_gid),
                                     (root.path() / "programs" / teamProgram).string(), "--host-requirement",
                                     "", "increment", "counter", std::to_string(increments)}));
    }
    for (int i = 0; i < increments; ++i) {
        ASSERT_TRUE(suite->update("counter", [](const std::optional<Value>& current) {
            return std::optional<Value>(std::in_place, *current->integer() + 1);
        }));
    }
    for (auto& writer : writers) {
        EXPECT_EQ(writer->nextLine(120), "stored");
        EXPECT_EQ(writer->finish(), 0);
    }
    EXPECT_EQ(suite->integer("counter"), 3 * increments);

    // A program that cannot read the suite cannot make a read-modify-write of it either: the value it
    // would change is not the one it read, so the service leaves it alone.
    EXPECT_EQ(runAsNobody(teamProgram, {"increment", "counter", "1"}).last(), "refused");
    EXPECT_EQ(suite->integer("counter"), 3 * increments);
}

} // namespace
} // namespace halvern::defaults
