#include "tests/support/Eventually.h"
#include "tests/support/LeftoverProcesses.h"
#include "tests/support/LineProcess.h"
#include "tests/support/Spawn.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace halvern::testing {
namespace {

bool listed(const std::vector<RunningProcess>& processes, pid_t pid) {
    return std::any_of(processes.begin(), processes.end(), [&](const auto& process) { return process.pid == pid; });
}

// The parent the process has (0 once it is gone).
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) {
        return 0;
    }
    char state = 0;
    long parent = 0;
    std::istringstream(text.substr(text.rfind(')') + 1)) >> state >> parent;
    return pid_t(parent);
}

// A program a child started, left running when the child ended, is still found as this process's, and ended.
TEST(LeftoverProcesses, AnOrphanOfAChildIsFoundAndEnded) {
    ASSERT_TRUE(adoptOrphans());
    pid_t orphan = 0;
    {
        LineProcess parent("/bin/sh", {"-c", "sleep 600 & echo $!; read -r line"});
        const auto line = parent.nextLine(60);
        ASSERT_TRUE(line);
        orphan = std::stoi(*line);
        EXPECT_TRUE(listed(runningDescendants(), orphan)) << "its grandchild";
        parent.finish();
    }
    const auto left = runningDescendants();
    ASSERT_TRUE(listed(left, orphan)) << "adopted once its parent ended";
    const auto found =
        *std::find_if(left.begin(), left.end(), [&](const auto& process) { return process.pid == orphan; });
    EXPECT_EQ(found.user, ::getuid());
    EXPECT_EQ(found.description(), std::to_string(orphan) + " (user " + std::to_string(::getuid()) + "): sleep 600");

    endProcesses(left);
    EXPECT_FALSE(listed(runningDescendants(), orphan));
    EXPECT_EQ(::waitpid(orphan, nullptr, WNOHANG), -1) << "reaped";
}

// One that ended by itself, once its parent had, is no zombie of this process once its ended children are reaped.
TEST(LeftoverProcesses, AnOrphanThatEndedIsReaped) {
    ASSERT_TRUE(adoptOrphans());
    // The shell ends at once; its child reads the test's input until it is closed.
    LineProcess parent("/bin/sh", {"-c", "exec 3<&0; cat <&3 >/dev/null & echo $!"});
    const auto line = parent.nextLine(60);
    ASSERT_TRUE(line);
    const pid_t orphan = std::stoi(*line);
    ASSERT_TRUE(eventually([&] { return listed(runningDescendants(), orphan) && parentOf(orphan) == ::getpid(); }));
    parent.finish();
    ASSERT_TRUE(eventually([&] { return !listed(runningDescendants(), orphan); }));
    EXPECT_EQ(parentOf(orphan), ::getpid()) << "a zombie of this process";
    reapEndedChildren();
    EXPECT_EQ(parentOf(orphan), 0) << "gone";
}

} // namespace
} // namespace halvern::testing
