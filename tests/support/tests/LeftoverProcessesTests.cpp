#include "tests/support/LeftoverProcesses.h"
#include "tests/support/LineProcess.h"
#include "tests/support/Spawn.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace halvern::testing {
namespace {

bool listed(const std::vector<RunningProcess>& processes, pid_t pid) {
    return std::any_of(processes.begin(), processes.end(), [&](const auto& process) { return process.pid == pid; });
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
    const auto found = *std::find_if(left.begin(), left.end(), [&](const auto& process) { return process.pid == orphan; });
    EXPECT_EQ(found.user, ::getuid());
    EXPECT_EQ(found.description(), std::to_string(orphan) + " (user " + std::to_string(::getuid()) + "): sleep 600");

    endProcesses(left);
    EXPECT_FALSE(listed(runningDescendants(), orphan));
    EXPECT_EQ(::waitpid(orphan, nullptr, WNOHANG), -1) << "reaped";
}

} // namespace
} // namespace halvern::testing
