// Attacks on the running app by a program of its own user: attaching to it, and starting it with an environment
// and arguments of the attacker's choosing that would have Qt or the dynamic loader load the attacker's code.
#include "platform/codesign/PeerValidation.h"
#include "platform/codesign/ProgramStart.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "tests/end-to-end/support/AppUnderAttack.h"
#include "tests/end-to-end/support/Programs.h"
#include "tests/support/Signing.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

// The attacker's folder of Qt plugins, holding a style plugin, and the file that plugin makes once loaded.
struct HostilePlugins {
    fs::path folder;
    fs::path marker;
};

HostilePlugins hostilePlugins(const TemporaryRoot& root) {
    const auto folder = attackerFolder(root) / "plugins";
    fs::create_directories(folder / "styles");
    fs::create_directories(folder / "platforms");
    fs::copy_file(builtProgram("tests/end-to-end/libhalvern-attack-style.so"), folder / "styles" / "libhostile.so");
    giveToNobody(folder);
    return {folder, attackerFolder(root) / "loaded"};
}

std::string mapsOf(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str();
}

TEST_F(AppUnderAttack, NoProgramOfItsUserAttachesToTheApp) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    const pid_t target = app->pid();
    char memory[64];
    std::snprintf(memory, sizeof memory, "/proc/%d/mem", static_cast<int>(target));
    const auto outcome = attack([&](int, int output) {
        const long seized = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr);
        say(output, "seize errno ", seized == 0 ? 0 : errno);
        say(output, "attach errno ", ::ptrace(PTRACE_ATTACH, target, nullptr, nullptr) == 0 ? 0 : errno);
        const int opened = ::open(memory, O_RDONLY | O_CLOEXEC);
        say(output, "memory errno ", opened >= 0 ? 0 : errno);
        return 0;
    });
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.output;
    EXPECT_EQ(outcome.output, "seize errno " + std::to_string(EPERM) + "\nattach errno " + std::to_string(EPERM) +
                                  "\nmemory errno " + std::to_string(EACCES) + "\n");
}

TEST_F(AppUnderAttack, TheAppLoadsNoCodeItsStarterPoints) {
    const auto plugins = hostilePlugins(root);
    // Qt's plugin folders and plugins named in the environment and on the command line.
    ASSERT_NO_FATAL_FAILURE(startApp(
        {{"QT_PLUGIN_PATH", plugins.folder.string()},
         {"QT_QPA_PLATFORM_PLUGIN_PATH", (plugins.folder / "platforms").string()},
         {"QT_STYLE_OVERRIDE", "hostile"},
         {"HALVERN_ATTACK_MARKER", plugins.marker.string()}},
        {"-style", "hostile", "-platformpluginpath", (plugins.folder / "platforms").string()}));
    EXPECT_FALSE(fs::exists(plugins.marker)) << "the app loaded the attacker's plugin";
    EXPECT_EQ(mapsOf(app->pid()).find(plugins.folder.string()), std::string::npos);

    // Code the dynamic loader took before the app's first instruction: the app refuses to go on.
    auto library = attackerFolder(root) / "inject.so";
    fs::copy_file(builtProgram("tests/end-to-end/libhalvern-attack-preload.so"), library);
    ::chown(library.c_str(), nobodyUser, nobodyGroup);
    auto environment = userEnvironment();
    environment["QT_QPA_PLATFORM"] = "offscreen";
    environment["LD_PRELOAD"] = library.string();
    const auto preloaded = attack(halvern, {}, environment, 60);
    EXPECT_EQ(preloaded.exitStatus, 1) << preloaded.output;
    EXPECT_NE(preloaded.output.find("Halvern does not start with LD_PRELOAD set"), std::string::npos)
        << preloaded.output;
}

// Installed as an installation installs it (setgid to a group of its own), the app starts in secure execution,
// whoever starts it: the loader loads no library its starter names, and the app, with the group given up, is
// the app as ever (Qt, and its automation on the session bus).
TEST_F(AppUnderAttack, TheInstalledAppStartsInSecureExecutionAndLoadsNoLibraryItsStarterNames) {
    installForSecureExecution(halvern);
    auto library = attackerFolder(root) / "inject.so";
    fs::copy_file(builtProgram("tests/end-to-end/libhalvern-attack-preload.so"), library);
    ::chown(library.c_str(), nobodyUser, nobodyGroup);
    ASSERT_NO_FATAL_FAILURE(startApp({{"LD_PRELOAD", library.string()}}));
    EXPECT_EQ(mapsOf(app->pid()).find(library.string()), std::string::npos) << "the loader loaded the library";

    const auto process = "/proc/" + std::to_string(app->pid());
    const int folder = ::open(process.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(codesign::startedInSecureExecution(folder), true);
    ::close(folder);
    std::ifstream status(process + "/status");
    const auto credentials = codesign::credentialsInStatus(std::string(std::istreambuf_iterator<char>(status), {}));
    ASSERT_TRUE(credentials);
    EXPECT_TRUE(credentials->runsAs(nobodyUser));
    for (const auto group : credentials->groups) {
        EXPECT_EQ(group, nobodyGroup) << "the app keeps the group it was started with";
    }
}

// Started in a user namespace of the starter's (which may number its groups and show its files as it likes), the
// installed app goes no further, before anything of Qt is loaded.
TEST_F(AppUnderAttack, TheInstalledAppDoesNotGoOnInAUserNamespace) {
    installForSecureExecution(halvern);
    auto environment = userEnvironment();
    environment["QT_QPA_PLATFORM"] = "offscreen";
    const auto outcome = attack("/usr/bin/unshare", {"--user", "--map-root-user", halvern.string()}, environment, 60,
                                RunAs::nobodyInTheGroup);
    EXPECT_EQ(outcome.exitStatus, 1) << outcome.output;
    EXPECT_EQ(outcome.lastLine(), "Halvern was started in a user namespace: it does not go on.") << outcome.output;
}

} // namespace
} // namespace halvern::testing
