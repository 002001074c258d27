// A program that notices the package put a new file in its place, and runs it.
#include "platform/launch/ProgramReplacement.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::launch {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is closed and complete when the statement ends.
void writeProgram(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
}

// A replacement is reported only when a new program file sits at the path the running program was
// started from; a removal, a folder, or a copy started elsewhere is not a replacement.
TEST(ProgramReplacement, OnlyANewFileWhereThisOneWasStartedFromIsRunInItsPlace) {
    enum class Change { none, upgraded, removed, reinstalled, replacedByFolder };
    const struct {
        const char* what;
        bool startedFromInstalled;
        Change change;
        bool askedToEnd;
        bool replaced;
    } cases[] = {
        {"nothing changed, as for a program just started in its predecessor's place", true, Change::none, false, false},
        {"an upgrade renamed a new file over it", true, Change::upgraded, false, true},
        {"the package was removed", true, Change::removed, false, false},
        {"the package was removed and installed again", true, Change::reinstalled, false, true},
        {"something other than a program is there", true, Change::replacedByFolder, false, false},
        {"an upgrade, with the program asked to end meanwhile", true, Change::upgraded, true, true},
        {"a copy run from elsewhere, the installed one upgraded", false, Change::upgraded, false, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Each case gets its own root, so one case's files never reach the next.
        testing::TemporaryRoot root;
        const auto installed = root.path() / "Halvern";
        const auto elsewhere = root.path() / "copy";
        // The package's new copy, written beside the old file and then renamed over it, as an
        // upgrade does.
        const auto fresh = root.path() / "Halvern.dpkg-new";
        writeProgram(installed, "old");
        writeProgram(elsewhere, "old");
        // Held open, as the running program holds its file: a file made later cannot take its inode.
        std::ifstream held(installed);
        ProgramReplacementWatch watch(installed, test.startedFromInstalled ? installed : elsewhere);
        // Nothing has changed yet, so no replacement is reported.
        EXPECT_FALSE(watch.checkReplaced());

        switch (test.change) {
        case Change::none:
            break;
        case Change::upgraded:
            writeProgram(fresh, "new");
            fs::rename(fresh, installed);
            break;
        case Change::removed:
            fs::remove(installed);
            break;
        case Change::reinstalled:
            fs::remove(installed);
            // Between the removal and the reinstall the watch sees only the removal, which is not
            // a replacement.
            EXPECT_FALSE(watch.checkReplaced());
            writeProgram(installed, "new");
            break;
        case Change::replacedByFolder:
            fs::remove(installed);
            fs::create_directory(installed);
            break;
        }
        if (test.askedToEnd) {
            // Asking the program to end still reports the replacement, but leaves no successor to
            // run.
            watch.endInstead();
        }
        EXPECT_EQ(watch.checkReplaced(), test.replaced);
        const auto expected = test.replaced && !test.askedToEnd ? std::optional(installed) : std::nullopt;
        EXPECT_EQ(watch.successor(), expected);
    }
}

TEST(ProgramReplacement, TheSuccessorRunsWithTheArgumentsAndTheStandardStreamsAlone) {
    testing::TemporaryRoot root;
    const pid_t child = ::fork();
    // runInPlace turns the child into sh, which exits 7 only when standard input is open and the
    // descriptor from open was not inherited; if runInPlace returns instead, ::_exit(1) ends the
    // child without running the test framework's exit handlers.
    if (child == 0) {
        const int opened = ::open("/dev/null", O_RDONLY);
        runInPlace("/bin/sh", {"-c", "test -e /proc/self/fd/0 && test ! -e /proc/self/fd/" +
                                         std::to_string(opened) + " && exit 7"});
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // For a file that is not there, runInPlace returns, with an error text that names the path.
    EXPECT_NE(runInPlace(root.path() / "removed", {}).find("removed"), std::string::npos);
}

} // namespace
} // namespace halvern::launch
