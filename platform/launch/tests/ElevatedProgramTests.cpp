// What a run through the elevator comes to, apart from polkit's answers (the mocked pkexec's tests have those):
// the program's own status, no elevator to run, and a question no one answers within the bound.
#include "platform/launch/ElevatedProgram.h"

#include <gtest/gtest.h>

namespace halvern::launch {
namespace {

TEST(ElevatedProgram, ARunIsTheProgramsStatusOrWhyItDidNotRun) {
    using Kind = ElevatedRun::Kind;
    const struct {
        const char* name;
        // Stand-ins: the elevator runs with the program as its one argument.
        Elevation elevation;
        double bound;
        Kind kind;
        int status;
        bool unanswered;
    } cases[] = {
        {"ran and succeeded", {"/bin/true", "program"}, longestAnswerSeconds, Kind::ran, 0, false},
        {"ran and failed", {"/bin/false", "program"}, longestAnswerSeconds, Kind::ran, 1, false},
        {"no elevator", {"/nonexistent/pkexec", "program"}, longestAnswerSeconds, Kind::noAgent, -1, false},
        // The question stays open: the elevator is ended once the bound has passed.
        {"unanswered", {"/bin/sleep", "600"}, 0.2, Kind::refused, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = runElevated(c.elevation, TerminalPrompt::allowed, c.bound);
        EXPECT_EQ(run.kind, c.kind) << run.output;
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.unanswered, c.unanswered);
    }
}

TEST(ElevatedProgram, TheLastLineIsTheLastThatSaysSomething) {
    EXPECT_EQ((ElevatedRun{ElevatedRun::Kind::ran, 1, "first\nsecond\n\n  \n"}).lastLine(), "second");
    EXPECT_EQ((ElevatedRun{ElevatedRun::Kind::ran, 1, "only"}).lastLine(), "only");
    EXPECT_EQ((ElevatedRun{ElevatedRun::Kind::ran, 1, "\n\n"}).lastLine(), "");
}

} // namespace
} // namespace halvern::launch
