#include "tests/support/Signing.h"
#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace halvern::testing {
namespace {

// Runs `work` in a child process under a user identifier of its own, so that whatever it signals
// by mistake (kill(-1) included) can only be its own children. Needs root to change identity.
bool inSandbox(const std::function<bool()>& work) {
    auto sandbox = ChildProcess::forked([&] {
        const auto user = static_cast<uid_t>(0x7ff00000u + (static_cast<unsigned>(::getpid()) & 0xffffu));
        return ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0 && work();
    });
    return sandbox.wait(120) == 0;
}

// Whether a signal has reached the process: it has ended, or a signal waits for it. Read at once
// after the kill() that sent it, which only queues the signal.
bool signalled(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool alive = false;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) {
            alive = line.find_first_of("ZX", 6) == std::string::npos;
        } else if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            if (std::stoull(line.substr(7), nullptr, 16) != 0) {
                return true;
            }
        }
    }
    return !alive;
}

TEST(ChildProcess, AProgramThatCannotStartThrowsAndNoProcessIsSignalled) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the sandbox needs root";
    }
    EXPECT_TRUE(inSandbox([] {
        ChildProcess bystander(sleepingProgram(), {"60"});
        for (const char* program : {"/nonexistent/program", "/etc"}) {
            try {
                ChildProcess missing(program);
                return false;
            } catch (const std::runtime_error& error) {
                if (std::string(error.what()).find(program) == std::string::npos) {
                    return false;
                }
            }
        }
        // A child moved from, or one that has ended, signals no one when it goes.
        {
            ChildProcess ended("/bin/true");
            if (ended.wait(60) != 0) {
                return false;
            }
            ChildProcess taken(std::move(ended));
        }
        return !signalled(bystander.pid());
    }));
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
    ChildProcess exited("/bin/sh", {"-c", "exit 3"});
    EXPECT_EQ(exited.wait(60), 3);
    ChildProcess running(sleepingProgram(), {"60"});
    EXPECT_EQ(running.wait(0), std::nullopt);
    EXPECT_EQ(running.stop(), 128 + SIGKILL);
    EXPECT_EQ(ChildProcess::forked([] { return false; }).wait(60), 1);
}

TEST(ChildProcess, AChildLivesUnderTheTestsRootWhileTheTestsEnvironmentStaysAsItWas) {
    const char* before = std::getenv("HALVERN_ROOT");
    const std::string previous = before ? before : "unset";
    const TemporaryRoot root;
    const char* now = std::getenv("HALVERN_ROOT");
    EXPECT_EQ(now ? now : "unset", previous);
    const std::string check = "test \"$HALVERN_ROOT\" = '" + root.path().string() +
                              "' && test \"$HALVERN_RUNTIME_DIR\" = '" +
                              (root.path() / "run/halvern").string() + "'";
    EXPECT_EQ(ChildProcess("/bin/sh", {"-c", check}).wait(60), 0);
}

} // namespace
} // namespace halvern::testing
