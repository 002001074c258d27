// The Halvern program itself: a recovery launch turns the filter off and ends, also beside a running
// instance; a later ordinary launch hands over to the running instance and ends.
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "tests/support/Eventually.h"
#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace halvern::testing {
namespace {

std::filesystem::path halvernProgram() {
    return std::filesystem::path(std::getenv("HALVERN_BUILD_DIR")) / "app" / "Halvern";
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// A configuration of the app's filter, turned on.
constexpr const char* configurationText =
    R"({"filterDataProviderBundleIdentifier":"com.tovesmark.halvern.Proxy","filterSockets":true,)"
    R"("filterPackets":false,"vendorConfiguration":{},"localizedDescription":"Halvern Traffic Control",)"
    R"("grade":"firewall","enabled":true})";

// `status` as ChildProcess::wait gives it: the exit status, or 128 + the signal that ended the program.
bool exitedWith(const std::optional<int>& status, int code) {
    return status == code;
}

class HalvernProgram : public ::testing::Test {
protected:
    HalvernProgram() {
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(paths::filterConfigurationFile().parent_path());
        std::ofstream(paths::filterConfigurationFile()) << configurationText;
        defaults::Defaults::standard()->set(true, "halvern.filterEnabled");
    }

    void expectRecovered() {
        EXPECT_NE(readFile(paths::filterConfigurationFile()).find(R"("enabled":false)"), std::string::npos)
            << readFile(paths::filterConfigurationFile());
        EXPECT_EQ(defaults::Defaults::standard()->boolean("halvern.filterEnabled"), false);
    }

    // Up once it listens for later launches.
    bool instanceListens() {
        return eventually(
            [&] {
                for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
                    if (entry.path().extension() == ".socket") {
                        return true;
                    }
                }
                return false;
            },
            120);
    }

    TemporaryRoot root;
    std::filesystem::path runtime = root.path() / "user-runtime";
    // The instance's socket lies in the user's runtime folder; no session bus for the scripting service.
    ScopedEnvironment runtimeFolder{"XDG_RUNTIME_DIR", runtime.string()};
    ScopedEnvironment sessionBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    ScopedEnvironment leaks{"ASAN_OPTIONS", std::string("detect_leaks=0")};
};

TEST_F(HalvernProgram, ARecoveryLaunchTurnsTheFilterOffAndEnds) {
    ChildProcess recovery(halvernProgram(), {"--verbose", "--disable-network-filter"});
    EXPECT_TRUE(exitedWith(recovery.wait(120), 0));
    expectRecovered();
}

// Whether the filter was turned off or there was none to turn off, the command succeeds and says so; when the
// configuration cannot be saved (it is root's, and the program runs as another user), the command fails and says
// why.
TEST_F(HalvernProgram, ARecoveryLaunchSaysWhatItDidAndFailsItsCommandWhenItCouldNot) {
    const struct {
        const char* what;
        bool configured;
        bool asAnotherUser;
        int status;
        const char* says;
        bool configuredOn;
    } cases[] = {
        {"the filter on", true, false, 0, "Halvern network filter disabled; history and rules retained", false},
        {"no configuration", false, false, 0, "There is no Halvern filter configuration to turn off", false},
        {"a configuration the program may not write", true, true, 1,
         "Halvern recovery failed: The filter configuration could not be saved.", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        TemporaryRoot caseRoot;
        const auto configuration = paths::filterConfigurationFile();
        std::filesystem::create_directories(configuration.parent_path());
        if (test.configured) {
            std::ofstream(configuration) << configurationText;
        }
        // The other user may look through the folders, as anyone may on an installation, but not write there.
        std::filesystem::permissions(caseRoot.path(), std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::group_exec |
                                                          std::filesystem::perms::others_read |
                                                          std::filesystem::perms::others_exec);
        const auto log = caseRoot.path() / "recovery.log";
        posix_spawn_file_actions_t output;
        posix_spawn_file_actions_init(&output);
        posix_spawn_file_actions_addopen(&output, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&output, STDOUT_FILENO, STDERR_FILENO);
        std::filesystem::path program = halvernProgram();
        std::vector<std::string> arguments{"--disable-network-filter"};
        if (test.asAnotherUser) {
            arguments.insert(arguments.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program});
            program = "/usr/bin/setpriv";
        }
        ChildProcess recovery(program, arguments, output);
        posix_spawn_file_actions_destroy(&output);
        EXPECT_TRUE(exitedWith(recovery.wait(120), test.status)) << readFile(log);
        EXPECT_NE(readFile(log).find(test.says), std::string::npos) << readFile(log);
        EXPECT_EQ(std::filesystem::exists(configuration), test.configured);
        if (test.configured) {
            EXPECT_EQ(readFile(configuration).find(R"("enabled":true)") != std::string::npos, test.configuredOn)
                << readFile(configuration);
        }
    }
}

TEST_F(HalvernProgram, ALaterLaunchHandsOverAndARecoveryRunsBesideTheInstance) {
    ChildProcess first(halvernProgram());
    ASSERT_TRUE(instanceListens());
    ChildProcess second(halvernProgram());
    EXPECT_TRUE(exitedWith(second.wait(120), 0));
    EXPECT_FALSE(first.wait(0)) << "the first instance runs on";

    ChildProcess recovery(halvernProgram(), {"--disable-network-filter"});
    EXPECT_TRUE(exitedWith(recovery.wait(120), 0));
    expectRecovered();
    EXPECT_FALSE(first.wait(0));
}

// The desktop session ends the app with SIGTERM, a terminal with SIGINT: it ends through its termination
// sequence and exits with 0, not killed by the signal.
TEST_F(HalvernProgram, TerminationSignalsEndTheAppAsQuitDoes) {
    for (const int signal : {SIGTERM, SIGINT}) {
        for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
            std::filesystem::remove(entry.path());
        }
        ChildProcess app(halvernProgram());
        ASSERT_TRUE(instanceListens());
        ASSERT_EQ(::kill(app.pid(), signal), 0);
        EXPECT_TRUE(exitedWith(app.wait(120), 0)) << signal;
    }
}

} // namespace
} // namespace halvern::testing
