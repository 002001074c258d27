#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvern::testing {

// A program run as a child process that a test talks to in lines: lines go to its standard input,
// its standard output comes back line by line. When the object goes, the child's input is closed
// and the child is waited for.
class LineProcess {
public:
    LineProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments = {});
    ~LineProcess();
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    void send(const std::string& line);
    void closeInput();
    // The next line the child prints, without its end; none at the end of its output, or when it has
    // been silent for `seconds` (far longer than any test waits for an answer).
    std::optional<std::string> nextLine(double seconds = 20);
    // Closes the input and waits for the child: its exit status, -1 when a signal ended it. A child
    // still running a minute later is stuck: it is killed, so that the test fails instead of hanging.
    int finish();

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string pending;
    int exitStatus = -1;
};

} // namespace halvern::testing
