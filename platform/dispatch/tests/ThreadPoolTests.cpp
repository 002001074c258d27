#include "tests/support/LineProcess.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace halvern::dispatch {
namespace {

TEST(ThreadPool, BlocksThatGetNoThreadWaitForOneAndNoQueueStalls) {
    // Root is exempt from the process limit that the program lowers to stop thread starts: as root, it runs
    // as an unprivileged user.
    std::string program = HALVERN_STARVED_POOL_PROGRAM;
    std::vector<std::string> arguments;
    if (::geteuid() == 0) {
        arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program};
        program = "/usr/bin/setpriv";
    }
    testing::LineProcess starved(program, arguments);
    std::vector<std::string> lines;
    // Longer than the program waits for any step, so that it says itself what went wrong.
    while (const auto line = starved.nextLine(300)) {
        lines.push_back(*line);
    }
    const int status = starved.finish();
    std::string output;
    for (const auto& line : lines) {
        output += line + "\n";
    }
    ASSERT_NE(status, 2) << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(lines, (std::vector<std::string>{"starts fail", "a thread that came free ran them",
                                               "a thread started later ran them", "every block ran"}));
}

} // namespace
} // namespace halvern::dispatch
