#include "platform/launch/ElevatedProgram.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace halvern::launch {
namespace {

// pkexec's exit statuses: the user dismissed the dialog (126); not authorised, no agent or another error (127).
constexpr int pkexecDismissed = 126;
constexpr int pkexecRefused = 127;
// Enough for the lines that say why; the rest is drained.
constexpr std::size_t keptOutput = 16384;

bool says(const std::string& output, const char* words) {
    return output.find(words) != std::string::npos;
}

// The command's exit status (-1 when it could not run or was killed, `spawned` false when it could not run) and
// the start of what it wrote; `ended` when it had not finished writing within the bound and was told to end.
int runCapturing(const std::vector<std::string>& arguments, double boundSeconds, std::string& output, bool& spawned,
                 bool& ended) {
    spawned = false;
    ended = false;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        output = std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int failure = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (failure != 0) {
        ::close(pipe[0]);
        output = "cannot run " + arguments[0] + ": " + std::strerror(failure);
        return -1;
    }
    spawned = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(boundSeconds);
    bool bounded = true;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{pipe[0], POLLIN, 0};
        const int ready = !bounded ? ::poll(&readable, 1, -1)
                          : left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count()))
                                             : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            break;
        }
        if (ready == 0) {
            // pkexec is its caller's to end while it asks; once it runs the program as root it cannot be, and the
            // program ends on its own.
            bounded = false;
            if (::kill(child, SIGKILL) == 0) {
                ended = true;
                break;
            }
            continue;
        }
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (output.size() < keptOutput) {
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

std::string ElevatedRun::lastLine() const {
    const auto end = output.find_last_not_of("\n ");
    if (end == std::string::npos) {
        return {};
    }
    const auto newline = output.rfind('\n', end);
    const auto start = newline == std::string::npos ? 0 : newline + 1;
    return output.substr(start, end - start + 1);
}

ElevatedRun runElevated(const Elevation& elevation, TerminalPrompt prompt, double boundSeconds) {
    std::vector<std::string> command{elevation.elevator.string()};
    if (prompt == TerminalPrompt::never) {
        command.emplace_back("--disable-internal-agent");
    }
    command.push_back(elevation.program.string());
    ElevatedRun run;
    bool spawned = false;
    run.status = runCapturing(command, boundSeconds, run.output, spawned, run.unanswered);
    if (run.unanswered) {
        run.kind = ElevatedRun::Kind::refused;
    } else if (!spawned) {
        // Without pkexec nothing can ask anyone; an administrator can still run the program.
        run.kind = ElevatedRun::Kind::noAgent;
    } else if (run.status == pkexecDismissed) {
        run.kind = ElevatedRun::Kind::refused;
    } else if (run.status == pkexecRefused && (says(run.output, "No authentication agent found") ||
                                               says(run.output, "Error creating textual authentication agent"))) {
        run.kind = ElevatedRun::Kind::noAgent;
    } else if (run.status == pkexecRefused && says(run.output, "Not authorized")) {
        run.kind = ElevatedRun::Kind::refused;
    } else if (run.status == pkexecRefused || run.status < 0) {
        run.kind = ElevatedRun::Kind::failed;
    } else {
        run.kind = ElevatedRun::Kind::ran;
    }
    return run;
}

} // namespace halvern::launch
