// The Halvern program itself: a recovery launch (a development build's, which turns its own filter off) turns
// the filter off, says so and ends, also beside a running instance; a later ordinary launch hands over to the
// running instance and ends; --help and --version answer and end.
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

// A program run to its end: how it ended and what it wrote on its standard output and error.
struct Ran {
    std::optional<int> status;
    std::string told;
    std::string complained;
};

// Runs the program to its end (within 120 s), its output kept in files in `folder`.
Ran runToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::filesystem::path& folder) {
    const auto told = folder / "told.txt";
    const auto complained = folder / "complained.txt";
    posix_spawn_file_actions_t output;
    posix_spawn_file_actions_init(&output);
    posix_spawn_file_actions_addopen(&output, STDOUT_FILENO, told.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&output, STDERR_FILENO, complained.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    ChildProcess run(program, arguments, output);
    posix_spawn_file_actions_destroy(&output);
    const auto status = run.wait(120);
    return {status, readFile(told), readFile(complained)};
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

// The terminal is told in one sentence, in the interface language, what was done (on standard output, the command
// succeeding), or why it could not be done (on standard error, the command failing: the configuration is the
// development build's own, and one the program may not write cannot be turned off); what is logged goes to the log,
// never to the terminal.
TEST_F(HalvernProgram, ARecoveryLaunchSaysWhatItDidInASentenceAndFailsItsCommandWhenItCouldNot) {
    const struct {
        const char* what;
        bool configured;
        bool asAnotherUser;
        const char* language;
        int status;
        const char* says;
        bool configuredOn;
    } cases[] = {
        {"the filter on", true, false, nullptr, 0,
         "Halvern’s network filter is turned off: nothing is blocked or counted until you turn traffic control on "
         "again in Halvern. Your rules and traffic history are kept.",
         false},
        {"the filter on, in Russian", true, false, "ru", 0,
         "Сетевой фильтр Halvern выключен: ничего не блокируется и не учитывается, пока вы снова не включите контроль "
         "трафика в Halvern. Правила и история трафика сохранены.",
         false},
        {"no configuration", false, false, nullptr, 0,
         "Halvern’s network filter is not set up: there was nothing to turn off.", false},
        {"a configuration the program may not write", true, true, nullptr, 1,
         "Halvern’s network filter could not be turned off: The filter configuration could not be saved.", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        TemporaryRoot caseRoot;
        const auto configuration = paths::filterConfigurationFile();
        std::filesystem::create_directories(configuration.parent_path());
        if (test.configured) {
            std::ofstream(configuration) << configurationText;
        }
        if (test.language) {
            ASSERT_TRUE(defaults::Defaults::standard()->set(std::string(test.language), "halvern.interfaceLanguage"));
        }
        // The other user may look through the folders, as anyone may on an installation, but not write there.
        std::filesystem::permissions(caseRoot.path(), std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::group_exec |
                                                          std::filesystem::perms::others_read |
                                                          std::filesystem::perms::others_exec);
        std::filesystem::path program = halvernProgram();
        std::vector<std::string> arguments{"--disable-network-filter"};
        if (test.asAnotherUser) {
            arguments.insert(arguments.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program});
            program = "/usr/bin/setpriv";
        }
        const auto recovery = runToEnd(program, arguments, caseRoot.path());
        EXPECT_TRUE(exitedWith(recovery.status, test.status)) << recovery.told << recovery.complained;
        EXPECT_EQ(test.status == 0 ? recovery.told : recovery.complained, std::string(test.says) + "\n");
        EXPECT_EQ(test.status == 0 ? recovery.complained : recovery.told, "");
        EXPECT_EQ(std::filesystem::exists(configuration), test.configured);
        if (test.configured) {
            EXPECT_EQ(readFile(configuration).find(R"("enabled":true)") != std::string::npos, test.configuredOn)
                << readFile(configuration);
        }
    }
}

// `Halvern --help` and `--version` answer on the terminal, in the interface language, and end with 0, before
// anything of the app starts: no instance is claimed (its socket never appears) and no recovery runs,
// whatever other option is given.
TEST_F(HalvernProgram, HelpAndVersionAnswerOnTheTerminalAndStartNothing) {
    const struct {
        std::vector<std::string> arguments;
        const char* language;
        const char* begins;
    } cases[] = {
        {{"--help"}, "en", "Usage: Halvern [OPTION]\nHalvern, a per-application network firewall"},
        {{"--disable-network-filter", "--help"}, "en", "Usage: Halvern [OPTION]\n"},
        {{"--version"}, "en", "Halvern 1.0 (build "},
        {{"--help"}, "ru", "Использование: Halvern [ПАРАМЕТР]\nHalvern — сетевой экран"},
        {{"--version", "--help"}, "ru", "Halvern 1.0 (сборка "},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.begins);
        ASSERT_TRUE(defaults::Defaults::standard()->set(std::string(test.language), "halvern.interfaceLanguage"));
        const auto answer = runToEnd(halvernProgram(), test.arguments, root.path());
        EXPECT_TRUE(exitedWith(answer.status, 0)) << answer.told << answer.complained;
        EXPECT_TRUE(answer.told.starts_with(test.begins)) << answer.told;
        EXPECT_TRUE(answer.told.ends_with("\n"));
        EXPECT_EQ(answer.complained, "");
        EXPECT_TRUE(std::filesystem::is_empty(runtime)) << "an instance was claimed";
        EXPECT_NE(readFile(paths::filterConfigurationFile()).find(R"("enabled":true)"), std::string::npos);
        if (answer.told.starts_with("Usage")) {
            for (const char* option : {"\n  --disable-network-filter  ", "\n  --help  ", "\n  --version  "}) {
                EXPECT_NE(answer.told.find(option), std::string::npos) << option << answer.told;
            }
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
