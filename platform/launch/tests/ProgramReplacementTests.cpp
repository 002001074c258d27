// A program that notices the package put a new file in its place, and runs it.
#include "platform/launch/ProgramReplacement.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::launch {
namespace {

namespace fs = std::filesystem;

TEST(ProgramReplacement, AFileReplacedAtTheProgramsPathIsNoticedAndRunInPlace) {
    testing::TemporaryRoot root;
    const auto program = root.path() / "program";
    // This test's own program: a copy, then one renamed over it as a package upgrade does.
    fs::copy_file("/proc/self/exe", program);
    EXPECT_TRUE(isRunningProgramReplaced(program));
    EXPECT_FALSE(isRunningProgramReplaced(root.path() / "removed"));

    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_FALSE(isRunningProgramReplaced(self));

    // What runs in its place is the file now there, with the arguments given.
    const auto replacement = root.path() / "replacement";
    fs::copy_file("/bin/sh", replacement);
    fs::rename(replacement, program);
    const pid_t child = ::fork();
    if (child == 0) {
        runInPlace(program, {"-c", "exit 7"});
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_NE(runInPlace(root.path() / "removed", {}), "");
}

} // namespace
} // namespace halvern::launch
