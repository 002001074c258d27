/*
 * Checks when a stored filter status may be believed. ofThisProcess records the current process's
 * pid and user. isFilteringNow(writer) is true only when the flag is set, a process with that pid
 * and start time still exists, it runs as the recorded user, and that user is the given writer.
 * Each failing case changes one field of a status known to pass.
 */
#include "shared/records/ExtensionFilterStatus.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace halvern {
namespace {

// A pid that no process has any more: a child that ended and was reaped.
pid_t endedProcess() {
    // The child exits at once, and waitpid reaps it, so the returned pid names no running process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// "Filtering" is taken only from the very process instance that wrote it, running as the suite's writer.
TEST(ExtensionFilterStatus, OnlyALiveWriterAsTheSuitesUserTellsThatTheFilterRuns) {
    const auto mine = ExtensionFilterStatus::ofThisProcess(true, 1000);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->process.pid, ::getpid());
    EXPECT_EQ(mine->process.userID, ::getuid());
    EXPECT_TRUE(mine->isFilteringNow(::getuid()));

    struct Case {
        const char* name;
        ExtensionFilterStatus status;
        std::uint32_t writer;
    };
    // Each copy below breaks exactly one condition, so a pass on any of them means that condition
    // went unchecked.
    auto stopped = *mine;
    stopped.filtering = false;
    auto anotherInstance = *mine;
    // Same pid but a different start time stands for a different process that reused the pid.
    anotherInstance.process.startTime += 1;
    auto gone = *mine;
    gone.process.pid = endedProcess();
    auto otherUser = *mine;
    otherUser.process.userID += 1;
    auto noProcess = *mine;
    noProcess.process.pid = 0;
    const Case cases[] = {
        {"stopped", stopped, ::getuid()},
        {"an earlier process with the pid", anotherInstance, ::getuid()},
        {"the writer has ended", gone, ::getuid()},
        {"written as another user than the process runs as", otherUser, ::getuid()},
        {"a process running as another user than the suite's writer", *mine, ::getuid() + 1},
        {"no pid", noProcess, ::getuid()},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.status.isFilteringNow(c.writer)) << c.name;
    }
}

TEST(ExtensionFilterStatus, TheRecordTravelsAsJson) {
    // A status for a pid that need not exist can still be written and read back unchanged. A text
    // without the process member fails to decode.
    const ExtensionFilterStatus status{true, {4242, 123456, 0}, 1'700'000'000.5};
    const auto text = json::encode(status);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::decode<ExtensionFilterStatus>(*text), status);
    EXPECT_FALSE(json::decode<ExtensionFilterStatus>(R"({"filtering":true,"changedAt":1})"));
}

} // namespace
} // namespace halvern
