/*
 * Starts child processes with posix_spawn and tracks them until they end. start() builds a
 * null-terminated argv from the program and its arguments, and an envp from childEnvironment(),
 * which replaces the process's own location variables with the installed ones. waitForExit() polls
 * waitpid. ChildProcess owns one child identifier, caches its decoded exit status, and kills and
 * reaps the child in stop() or its destructor.
 */
#include "tests/support/Spawn.h"

#include "platform/paths/Paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace halvern::testing {
namespace {

// The test's environment with the installed locations in place of the process's own.
std::vector<std::string> childEnvironment() {
    // Drops each inherited entry whose name matches a location variable, then appends the
    // installed values, so each name appears once; an entry with no '=' uses its whole text as the
    // name.
    const auto locations = paths::currentLocations()->variables();
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto name = text.substr(0, text.find('='));
        if (std::none_of(locations.begin(), locations.end(),
                         [&](const auto& pair) { return pair.first == name; })) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : locations) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The pointers point into `words`, which must outlive the result and must not be resized; the
// trailing nullptr ends the array as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> result;
    for (auto& word : words) {
        result.push_back(word.data());
    }
    result.push_back(nullptr);
    return result;
}

pid_t start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    auto environment = childEnvironment();
    const auto argv = pointers(words);
    const auto envp = pointers(environment);
    pid_t pid = -1;
    // posix_spawn returns its error number rather than setting errno, hence strerror(failure).
    const int failure = ::posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), envp.data());
    if (failure != 0 || pid <= 0) {
        throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(failure));
    }
    return pid;
}

} // namespace

pid_t spawnProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const posix_spawn_file_actions_t& actions) {
    return start(program, arguments, &actions);
}

pid_t spawnProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    return start(program, arguments, nullptr);
}

std::optional<int> waitForExit(pid_t child, double seconds) {
    // Polls every 2 ms with WNOHANG: waitpid returns 0 while the child runs, and EINTR is retried.
    // The deadline is checked after each poll, so seconds = 0 makes exactly one check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int waitStatus = 0;
        const pid_t done = ::waitpid(child, &waitStatus, WNOHANG);
        if (done == child) {
            return waitStatus;
        }
        if (done < 0 && errno != EINTR) {
            throw std::runtime_error("cannot wait for process " + std::to_string(child) + ": " +
                                     std::strerror(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

pid_t forkProcess() {
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
    }
    return pid;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
    : child(spawnProgram(program, arguments)) {}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const posix_spawn_file_actions_t& actions)
    : child(spawnProgram(program, arguments, actions)) {}

ChildProcess ChildProcess::forked(const std::function<bool()>& work) {
    const pid_t pid = forkProcess();
    // In the child any exception counts as failure, and _exit ends it without running the
    // inherited atexit handlers or static destructors.
    if (pid == 0) {
        bool succeeded = false;
        try {
            succeeded = work();
        } catch (...) {
        }
        ::_exit(succeeded ? 0 : 1);
    }
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : child(std::exchange(other.child, -1)), status(std::exchange(other.status, std::nullopt)) {}

ChildProcess::~ChildProcess() {
    try {
        // waitForExit can throw, and a destructor must not.
        stop();
    } catch (...) {
    }
}

std::optional<int> ChildProcess::wait(double seconds) {
    // Once a status is cached the child has been reaped, so waitpid is not called again. Example:
    // exit(3) gives 3; death by SIGKILL (9) gives 137.
    if (!status && child > 0) {
        if (const auto waitStatus = waitForExit(child, seconds)) {
            status = WIFEXITED(*waitStatus) ? WEXITSTATUS(*waitStatus) : 128 + WTERMSIG(*waitStatus);
        }
    }
    return status;
}

int ChildProcess::stop() {
    if (child <= 0) {
        return -1;
    }
    // wait(0) makes a single check; a child still running is sent SIGKILL and given 60 seconds to
    // be reaped, otherwise the result is -1.
    if (!wait(0)) {
        ::kill(child, SIGKILL);
        wait(60);
    }
    return status.value_or(-1);
}

} // namespace halvern::testing
