#pragma once

#include "platform/codesign/AuditToken.h"
#include "tests/support/Spawn.h"

#include <cstdint>
#include <filesystem>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace halvern::testing {

// A program started for a test (a signed copy of the sleeping program), killed when the object
// goes. posix_spawn returns once the program runs, so its token names the program itself.
class RunningProgram {
public:
    explicit RunningProgram(const std::filesystem::path& program) : child(spawnProgram(program, {"60"})) {}
    ~RunningProgram() { stop(); }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return child; }

    std::vector<std::uint8_t> token() const {
        const auto token = codesign::AuditToken::forProcess(child);
        if (!token) {
            throw std::runtime_error("no audit token for the program");
        }
        const auto bytes = token->bytes();
        return {bytes.begin(), bytes.end()};
    }

    void stop() {
        if (child > 0) {
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            child = -1;
        }
    }

private:
    pid_t child = -1;
};

} // namespace halvern::testing
