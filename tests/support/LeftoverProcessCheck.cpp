// Linked into a test program, fails each test that leaves a process running and ends that process (see
// LeftoverProcesses.h).
#include "tests/support/Eventually.h"
#include "tests/support/LeftoverProcesses.h"

#include <gtest/gtest.h>

namespace halvern::testing {
namespace {

// How long a process the fixture has just ended, or whose input it closed, may take to go by itself.
constexpr double graceSeconds = 10;

class LeftoverProcessCheck : public ::testing::EmptyTestEventListener {
    // Called once the fixture's destructor has run, and before the test's result is printed (listeners hear of a
    // test's end in the reverse of their order, and the printer was there first).
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::vector<RunningProcess> left;
        const bool none = eventually([&] { return (left = runningDescendants()).empty(); }, graceSeconds);
        reapEndedChildren();
        if (none) {
            return;
        }
        std::string names;
        // What they started meanwhile is ended too.
        for (int round = 0; round < 10 && !left.empty(); ++round) {
            for (const auto& process : left) {
                names += "\n  " + process.description();
            }
            endProcesses(left);
            left = runningDescendants();
        }
        reapEndedChildren();
        ADD_FAILURE() << "the test left processes running, ended now:" << names
                      << (left.empty() ? "" : "\nstill running: " + left.front().description());
    }
};

[[maybe_unused]] const bool installed = [] {
    adoptOrphans();
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverProcessCheck);
    return true;
}();

} // namespace
} // namespace halvern::testing
