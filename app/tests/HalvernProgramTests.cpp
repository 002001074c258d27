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
#include <sys/wait.h>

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

bool exitedWith(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class HalvernProgram : public ::testing::Test {
protected:
    HalvernProgram() {
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(paths::filterConfigurationFile().parent_path());
        std::ofstream(paths::filterConfigurationFile())
            << R"({"filterDataProviderBundleIdentifier":"com.tovesmark.halvern.Proxy","filterSockets":true,)"
            << R"("filterPackets":false,"vendorConfiguration":{},"localizedDescription":"Halvern Traffic Control",)"
            << R"("grade":"firewall","enabled":true})";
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
