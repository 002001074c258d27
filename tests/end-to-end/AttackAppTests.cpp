// Attacks on the running app by a program of its own user: attaching to it, and starting it with an environment
// and arguments of the attacker's choosing that would have Qt or the dynamic loader load the attacker's code.
#include "platform/codesign/PeerValidation.h"
#include "platform/codesign/ProgramStart.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/paths/Paths.h"
#include "tests/end-to-end/support/AppUnderAttack.h"
#include "tests/end-to-end/support/Programs.h"
#include "tests/support/Signing.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// The app's single-instance socket in the user's runtime folder, as the app names it for the test's root.
fs::path singleInstanceSocket(const fs::path& runtime) {
    const auto root = QByteArray::fromStdString(paths::root().string());
    const auto digest = QCryptographicHash::hash(root, QCryptographicHash::Sha256).toHex().left(16);
    return runtime / ("halvern-app-" + digest.toStdString() + ".socket");
}

// A program of the user listens on the app's single-instance socket before the app starts: the app,
// installed, tells it from itself, says so and starts all the same, and a later start hands over to the app,
// not to the program. The program may hold the app's group as well, as newgrp gives it to a member of the group
// (then as its real group too, which a start of the installed app never has).
TEST_F(AppUnderAttack, TheInstalledAppTellsAnotherProgramOnItsSingleInstanceSocketFromItself) {
    installForSecureExecution(halvern);
    const auto socket = singleInstanceSocket(runtime);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket.string().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket.c_str(), socket.string().size());
    const gid_t appGroup = secureExecutionGroup;
    for (const bool withTheAppsGroup : {false, true}) {
        SCOPED_TRACE(withTheAppsGroup ? "a program with the app's group" : "a program of the user");
        // Started as the test's user when it is to hold the app's group, which it takes before it becomes nobody.
        auto listener = Attacker::function(
            [&](int, int output) {
                if (withTheAppsGroup &&
                    (::setgroups(1, &appGroup) != 0 || ::setresgid(appGroup, appGroup, appGroup) != 0 ||
                     ::setresuid(nobodyUser, nobodyUser, nobodyUser) != 0)) {
                    return 125;
                }
                ::unlink(address.sun_path); // an instance ended before
                const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (listening < 0 ||
                    ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                    ::listen(listening, 16) != 0) {
                    say(output, "cannot listen");
                    return 1;
                }
                say(output, "listening");
                for (;;) {
                    const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
                    char bytes[16];
                    if (accepted >= 0 && ::read(accepted, bytes, sizeof bytes) > 0) {
                        say(output, "handed over");
                    }
                    ::close(accepted);
                }
            },
            withTheAppsGroup ? RunAs::testUser : RunAs::nobody);
        ASSERT_EQ(listener->nextLine(30).value_or(""), "listening") << listener->transcript();

        ASSERT_NO_FATAL_FAILURE(startApp());
        EXPECT_TRUE(appPrints("does not hand over to what listens on its single-instance socket"))
            << app->transcript();
        // The app took the socket: a later start hands over to it and ends.
        auto environment = userEnvironment();
        environment["QT_QPA_PLATFORM"] = "offscreen";
        const auto later = attack(halvern, {}, environment, 60);
        EXPECT_EQ(later.exitStatus, 0) << later.output;
        EXPECT_EQ(later.output.find("does not hand over"), std::string::npos) << later.output;
        EXPECT_EQ(listener->nextLine(1), std::nullopt) << "a start handed over to the program";
        app.reset();
    }
}

} // namespace
} // namespace halvern::testing
