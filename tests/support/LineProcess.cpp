#include "tests/support/LineProcess.h"

#include "tests/support/Spawn.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::testing {

LineProcess::LineProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make pipes for " + program.string());
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    try {
        pid = spawnProgram(program, arguments, actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        for (const int end : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) {
            ::close(end);
        }
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input = toChild[1];
    output = fromChild[0];
}

LineProcess::~LineProcess() {
    finish();
    ::close(output);
}

void LineProcess::send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (input >= 0 && written < text.size()) {
        const auto count = ::write(input, text.data() + written, text.size() - written);
        if (count <= 0) {
            break;
        }
        written += static_cast<std::size_t>(count);
    }
}

void LineProcess::closeInput() {
    if (input >= 0) {
        ::close(input);
        input = -1;
    }
}

std::optional<std::string> LineProcess::nextLine(double seconds) {
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        pollfd ready{output, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(seconds * 1000)) <= 0) {
            return std::nullopt;
        }
        char buffer[512];
        const auto count = ::read(output, buffer, sizeof buffer);
        if (count <= 0) {
            return std::nullopt;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
    }
}

int LineProcess::finish() {
    closeInput();
    if (pid > 0) {
        auto status = waitForExit(pid, 60);
        if (!status) {
            ::kill(pid, SIGKILL);
            status = waitForExit(pid, 60);
        }
        pid = -1;
        exitStatus = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    return exitStatus;
}

} // namespace halvern::testing
