#include "platform/launch/ServiceUnits.h"

#include "platform/launch/PolkitAuthority.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace halvern::launch {
namespace {

// pkexec's exit statuses: the user dismissed the dialog (126); not authorised, no agent or another error (127).
constexpr int pkexecDismissed = 126;
constexpr int pkexecRefused = 127;

// The command's exit status (-1 when it could not run or was killed) and the start of what it wrote.
int runCapturing(const std::vector<std::string>& arguments, std::string& output) {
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
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        output = "cannot run " + arguments[0] + ": " + std::strerror(spawned);
        return -1;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // Enough for the lines that say why; the rest is drained.
        if (output.size() < 16384) {
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The last line that says something.
std::string lastLine(const std::string& output) {
    auto end = output.find_last_not_of("\n ");
    if (end == std::string::npos) {
        return {};
    }
    const auto start = output.rfind('\n', end);
    return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

bool allMendable(const std::vector<UnitShortfall>& shortfalls) {
    for (const auto& shortfall : shortfalls) {
        if (!shortfall.isMendable()) {
            return false;
        }
    }
    return true;
}

std::string describe(const std::vector<UnitShortfall>& shortfalls) {
    std::string text;
    for (const auto& shortfall : shortfalls) {
        text += (text.empty() ? "" : "; ") + shortfall.description();
    }
    return text;
}

} // namespace

ServiceUnits& ServiceUnits::shared() {
    // Never destroyed: its queue's blocks may still run while the process exits.
    static auto* units = new ServiceUnits("com.tovesmark.halvern.service-manager", {"/usr/bin/pkexec", setUpProgram()});
    return *units;
}

std::optional<UnitState> ServiceUnits::state(const std::string& unit, std::string& error) const {
    const auto manager = SystemdManager::connect(error);
    return manager ? manager->unitState(unit, error) : std::nullopt;
}

std::string ServiceUnits::administratorCommand() const {
    return "sudo " + elevation.program.string();
}

void ServiceUnits::whenSetUp(std::function<void()> then) {
    queue.async([this, then = std::move(then)]() mutable { waitingForSetUp.push_back(std::move(then)); });
}

void ServiceUnits::setUp(Approval approval, Completion done) {
    queue.async([this, approval, done = std::move(done)] {
        std::string error;
        const auto manager = SystemdManager::connect(error);
        const auto missing = manager ? shortfallsOf(*manager, installationUnits(), installationUnitFolder(), error)
                                     : std::nullopt;
        if (!missing) {
            done({UnitsOutcome::Kind::failed, error, {}});
            return;
        }
        UnitsOutcome outcome;
        if (missing->empty()) {
            outcome = {};
        } else if (!allMendable(*missing)) {
            outcome = {UnitsOutcome::Kind::failed, describe(*missing), *missing};
        } else if (approval == Approval::ifGranted) {
            // Run it only when polkit would let it through without asking anyone.
            const auto answer = checkAuthorization(manager->connection(), setUpAction, false, error);
            if (!answer) {
                outcome = {UnitsOutcome::Kind::failed, "cannot ask polkit for approval: " + error, *missing};
            } else if (*answer == Authorization::needsAuthentication) {
                outcome = {UnitsOutcome::Kind::needsApproval, "an administrator's approval is needed", *missing};
            } else if (*answer == Authorization::refused) {
                outcome = {UnitsOutcome::Kind::refused, "the administrator's approval was not given", *missing};
            } else {
                outcome = runSetUpProgram();
            }
        } else {
            outcome = runSetUpProgram();
        }
        if (outcome.succeeded()) {
            // Work that waited for the units goes on now that they run.
            for (auto& waiting : std::exchange(waitingForSetUp, {})) {
                waiting();
            }
        }
        done(std::move(outcome));
    });
}

UnitsOutcome ServiceUnits::runSetUpProgram() {
    std::string output;
    const int status = runCapturing({elevation.elevator.string(), "--disable-internal-agent", elevation.program.string()},
                                    output);
    UnitsOutcome outcome;
    if (status == 0) {
        outcome = {};
    } else if (status == pkexecDismissed) {
        outcome = {UnitsOutcome::Kind::refused, "the administrator's approval was not given", {}};
    } else if (status < 0 && output.rfind("cannot run ", 0) == 0) {
        // Without pkexec nothing can show the dialog; an administrator can still run the program.
        outcome = {UnitsOutcome::Kind::noApprovalDialog, output, {}};
    } else if (status == pkexecRefused && (output.find("No authentication agent found") != std::string::npos ||
                                           output.find("Error creating textual authentication agent") != std::string::npos)) {
        outcome = {UnitsOutcome::Kind::noApprovalDialog, "no polkit authentication agent is running", {}};
    } else if (status == pkexecRefused && output.find("Not authorized") != std::string::npos) {
        outcome = {UnitsOutcome::Kind::refused, "the administrator's approval was not given", {}};
    } else {
        const auto why = lastLine(output);
        outcome = {UnitsOutcome::Kind::failed, why.empty() ? "set-up failed" : why, {}};
    }
    // What is there now, as systemd says, whatever the program did or did not do.
    std::string error;
    const auto manager = SystemdManager::connect(error);
    const auto missing = manager ? shortfallsOf(*manager, installationUnits(), installationUnitFolder(), error)
                                 : std::nullopt;
    if (missing) {
        outcome.missing = *missing;
        if (outcome.succeeded() && !missing->empty()) {
            outcome = {UnitsOutcome::Kind::failed, describe(*missing), *missing};
        }
    }
    return outcome;
}

} // namespace halvern::launch
