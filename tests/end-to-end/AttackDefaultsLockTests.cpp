// A reader's locks on the defaults the helper keeps: a program of the app's own user holds read locks on every
// file of the user's protected standard defaults it can open, and a program of the user's group on every file
// of the group suite; the app's changes of a decision and of the group suite must still be stored, and read
// back as stored. The app runs as nobody in the group of the application group's container, as the
// installation's desktop users do.
#include "platform/defaults/GroupDefaultsProtocol.h"
#include "platform/defaults/ProtectedDefaults.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/Programs.h"
#include "tests/end-to-end/support/TrafficBridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

const std::string ruleKey = "halvern.rule.com.example.blocked";

// A process that takes a read lock over each of the files it can open and keeps them until it is ended.
std::unique_ptr<Attacker> lockEverything(const fs::path& folder, RunAs who) {
    // Made before the fork: the locker may only make system calls.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().string());
    }
    std::vector<const char*> files;
    for (const auto& name : names) {
        files.push_back(name.c_str());
    }
    auto locker = Attacker::function(
        [files](int input, int output) {
            int locked = 0;
            for (const char* file : files) {
                const int descriptor = ::open(file, O_RDONLY | O_CLOEXEC);
                struct flock whole {};
                whole.l_type = F_RDLCK;
                whole.l_whence = SEEK_SET;
                if (descriptor >= 0 && ::fcntl(descriptor, F_SETLK, &whole) == 0) {
                    ++locked;
                }
            }
            say(output, "locked ", locked);
            char byte = 0;
            while (::read(input, &byte, 1) > 0) {
            }
            return 0;
        },
        who);
    const auto line = locker->lineStartingWith("locked ");
    EXPECT_TRUE(line && *line != "locked 0") << "the reader could lock nothing it reads:\n" << locker->transcript();
    return locker;
}

class DefaultsUnderLock : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canRunAsNobody()) {
            GTEST_SKIP() << "running a program as nobody needs root";
        }
        openToEveryone(root.path());
        bridge.start();
        ASSERT_TRUE(waitForService(defaults::standardDefaultsServiceName));
        ASSERT_TRUE(waitForService(defaults::groupDefaultsServiceName));
    }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
};

TEST_F(DefaultsUnderLock, AReaderOfTheStandardDefaultsDoesNotLoseTheAppsDecision) {
    const auto app = bridge.signing().signedCopy(HALVERN_GROUP_SUITE_PROGRAM, root.path() / "programs" / "app",
                                                 applicationIdentity());
    installForSecureExecution(app);
    const auto member = ::getegid();
    ASSERT_EQ(groupSuiteProgramAsNobody(app, {"--standard", "set", ruleKey, R"({"boolean":false})"}, member),
              "stored");
    const auto folder = defaults::protection::standardFile(nobodyUser).parent_path();

    const auto locker = lockEverything(folder, RunAs::nobody);
    EXPECT_EQ(groupSuiteProgramAsNobody(app, {"--standard", "set", ruleKey, R"({"boolean":true})"}, member),
              "stored");
    EXPECT_EQ(groupSuiteProgramAsNobody(app, {"--standard", "read", ruleKey}, member), R"({"boolean":true})");
}

TEST_F(DefaultsUnderLock, AReaderOfTheGroupSuiteDoesNotLoseTheAppsChange) {
    const auto program = bridge.signing().signedCopy(HALVERN_GROUP_SUITE_PROGRAM, root.path() / "programs" / "app",
                                                     applicationIdentity());
    installForSecureExecution(program);
    const auto member = ::getegid();
    ASSERT_EQ(groupSuiteProgramAsNobody(program, {"set", "halvern.attack-tests.kept", R"({"integer":1})"}, member),
              "stored");

    const auto locker = lockEverything(paths::applicationGroupContainer(), RunAs::nobodyInTheGroup);
    EXPECT_EQ(groupSuiteProgramAsNobody(program, {"set", "halvern.attack-tests.kept", R"({"integer":2})"}, member),
              "stored");
    EXPECT_EQ(groupSuiteProgramAsNobody(program, {"read", "halvern.attack-tests.kept"}, member), R"({"integer":2})");
}

} // namespace
} // namespace halvern::testing
