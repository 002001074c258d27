#pragma once

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Running the project's programs in end-to-end tests. Programs inherit the test's environment, so
// a TemporaryRoot's HALVERN_ROOT roots everything they touch.
namespace halvern::testing {

// A program the build made, by its path under the build folder (e.g. "helper/HalvernTrafficBridge").
std::filesystem::path builtProgram(const std::filesystem::path& relativePath);

// A program running in the background; its standard output and error go to its log file. The
// object stops it (SIGTERM, then SIGKILL after five seconds) when it goes, unless it has ended.
class BackgroundProgram {
public:
    BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      std::filesystem::path logFile);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    pid_t pid() const { return child; }
    bool isRunning();
    // Sends the signal and waits for the program to end; its exit status or the signal that ended it.
    int stop(int signal = SIGTERM);
    // The exit status once the program has ended within `seconds`.
    std::optional<int> waitForExit(double seconds);
    // What the program has written so far.
    std::string log() const;

private:
    pid_t child = -1;
    std::optional<int> status;
    std::filesystem::path logFile;
};

// The outcome of a program run to its end.
struct ProgramRun {
    int exitStatus = -1; // -1 when it had to be killed
    std::string standardOutput;
    std::string standardError;
};

// Runs a program to its end, killing it after `timeout` seconds.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      double timeout = 30);

// Waits until a listener accepts connections on the service's socket in the runtime folder.
bool waitForService(const std::string& serviceName, double seconds = 30);

// Reads the file until it holds `text` or `seconds` have passed: what it held last, empty when it
// was never there. For waiting on a program's delayed write without guessing how long it takes.
std::string readFileOnceItHolds(const std::filesystem::path& file, const std::string& text,
                                double seconds = 30);
// The same for one of the helper's history files, whose later writes go to its journal beside it: the text of
// the file followed by the journal's.
std::string readHistoryOnceItHolds(const std::filesystem::path& file, const std::string& text,
                                   double seconds = 30);

// The last line a copy of the group-suite program (platform/defaults/tests) printed, run as nobody, in `group`
// too when given (as the desktop user is in the application group's). It does not check the helper it calls:
// nobody may not inspect a root process.
std::string groupSuiteProgramAsNobody(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments,
                                      std::optional<gid_t> group = std::nullopt);

// Copies a signed program to `destination` without its signature.
std::filesystem::path unsignedCopy(const std::filesystem::path& program,
                                   const std::filesystem::path& destination);

} // namespace halvern::testing
