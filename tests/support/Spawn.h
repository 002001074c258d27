#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

// The one way tests and benchmarks start processes. A start that fails throws std::runtime_error
// naming the program and the reason, so no caller is ever left holding an invalid process
// identifier (a -1 handed to kill() would signal every process of the machine).
namespace halvern::testing {

// Starts the program with the arguments after its name, in the test's environment with the
// installed locations' variables (so a TemporaryRoot roots the child too); `actions` set up its
// standard streams. The child's process identifier, always above zero.
pid_t spawnProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const posix_spawn_file_actions_t& actions);
pid_t spawnProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments = {});

// Waits at most `seconds` for the child to end: its status as waitpid() gives it, or nothing while it
// runs on.
std::optional<int> waitForExit(pid_t child, double seconds);

// fork(), checked: the child's identifier in the parent, 0 in the child.
pid_t forkProcess();

// A child process that is killed (SIGKILL) and reaped when the object goes, unless it has ended.
// It only ever signals the child it started.
class ChildProcess {
public:
    // Starts the program as spawnProgram does.
    explicit ChildProcess(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments = {});
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const posix_spawn_file_actions_t& actions);
    // Runs `work` in a forked copy of this process, which exits with 0 when it returns true.
    static ChildProcess forked(const std::function<bool()>& work);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return child; }
    // The exit status (128 + the signal that ended it) once the child has ended within `seconds`.
    std::optional<int> wait(double seconds);
    // Kills the child unless it has ended and reaps it; its exit status as wait() gives it.
    int stop();

private:
    explicit ChildProcess(pid_t child) : child(child) {}

    pid_t child = -1;
    std::optional<int> status;
};

} // namespace halvern::testing
