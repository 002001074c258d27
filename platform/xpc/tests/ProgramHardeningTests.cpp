#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the preloaded probe reports for the program, once it has a whole line to report.
std::string dumpability(const fs::path& report) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(report);
        std::string text((std::istreambuf_iterator<char>(file)), {});
        if (text.ends_with('\n')) {
            return text.substr(0, text.size() - 1);
        }
        std::this_thread::sleep_for(5ms);
    }
    return "no report";
}

TEST(ProjectPrograms, MakeThemselvesNonDumpableBeforeAnythingElse) {
    testing::TemporaryRoot root;
    const auto report = root.path() / "dumpable";
    const char* current = std::getenv("ASAN_OPTIONS");
    // The probe loads before the sanitizer runtime of the test build, which would object.
    testing::ScopedEnvironment sanitizer("ASAN_OPTIONS", (current ? std::string(current) + ":" : "") +
                                                             "verify_asan_link_order=0");
    testing::ScopedEnvironment reportTo("HALVERN_TEST_DUMPABLE_REPORT", report.string());
    testing::ScopedEnvironment probe("LD_PRELOAD", HALVERN_XPC_TEST_PRELOAD);
    // The app, started without a display or a session bus.
    testing::ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    testing::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);

    std::stringstream programs(HALVERN_PROJECT_PROGRAMS);
    std::string program;
    while (std::getline(programs, program, ':')) {
        if (program.empty()) {
            continue;
        }
        fs::remove(report);
        // Without arguments: the tools print their usage and end, the services run until stopped.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const pid_t pid = testing::spawnProgram(program, {}, actions);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_GT(pid, 0) << program;
        EXPECT_EQ(dumpability(report), "dumpable 0") << fs::path(program).filename();
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

} // namespace
} // namespace halvern
