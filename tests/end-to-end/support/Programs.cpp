/*
 * Starts the build's programs for end-to-end tests with their output captured in files, and waits
 * on them by polling rather than blocking. spawn points input at /dev/null and output and error at
 * files, and reap polls waitpid every 5 ms until a deadline. BackgroundProgram caches the reaped
 * status so a child is reaped at most once, and runProgram reads its scratch files only after the
 * child has ended or been killed. The other helpers poll a socket or a file every 20 ms until a
 * condition holds or time runs out, copy a program without its appended signature, or run a copy
 * as nobody through setpriv.
 */
#include "tests/end-to-end/support/Programs.h"

#include "platform/codesign/SignatureBlock.h"
#include "platform/paths/Paths.h"
#include "tests/support/LineProcess.h"
#include "tests/support/Signing.h"
#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which the
// polling readers below treat as not yet holding the text.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts the program with standard output and error sent to the files.
pid_t spawn(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& output,
            const fs::path& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A read of input by the child ends at once at end of file instead of sharing the test's own
    // input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // When both streams go to one file, error duplicates the output descriptor instead of opening
    // the file again: two O_TRUNC opens would each keep their own offset and write over each
    // other.
    if (error == output) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    const pid_t pid = spawnProgram(program, arguments, actions);
    // The actions are destroyed before the pid is checked, so they are released when the start
    // fails too.
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) {
        throw std::runtime_error("cannot start " + program.string());
    }
    return pid;
}

// The exit status, or 128 + the signal that ended it.
int statusOf(int waitStatus) {
    // Example: a child ended by SIGKILL (9) gives 137, one that exited with 2 gives 2.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Waits for the child for at most `seconds`.
std::optional<int> reap(pid_t pid, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        int waitStatus = 0;
        // WNOHANG makes waitpid return 0 while the child runs, so the loop can stop at the
        // deadline instead of blocking.
        const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
        if (done == pid) {
            return statusOf(waitStatus);
        }
        // A waitpid error other than an interruption is reported as status -1 so the caller stops
        // waiting.
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        // The deadline is checked only after one waitpid, so a wait of 0 seconds still polls once,
        // which isRunning relies on.
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

fs::path builtProgram(const fs::path& relativePath) {
    const auto program = buildFolder() / relativePath;
    if (!fs::exists(program)) {
        throw std::runtime_error("the build has not made " + program.string());
    }
    return program;
}

BackgroundProgram::BackgroundProgram(const fs::path& program, const std::vector<std::string>& arguments,
                                     fs::path logFile)
    : logFile(std::move(logFile)) {
    // The child's open of the log file needs its folder to exist first.
    fs::create_directories(this->logFile.parent_path());
    // Output and error both go to the log file, so spawn duplicates one descriptor onto the other.
    child = spawn(program, arguments, this->logFile, this->logFile);
}

BackgroundProgram::~BackgroundProgram() {
    // A program already reaped is not signalled again, since its pid may now belong to another
    // process.
    if (!status) {
        stop(SIGTERM);
    }
}

bool BackgroundProgram::isRunning() {
    return !waitForExit(0).has_value();
}

std::optional<int> BackgroundProgram::waitForExit(double seconds) {
    // Once a status is cached it is returned without another waitpid, which would fail for a child
    // already reaped.
    if (!status) {
        status = reap(child, seconds);
    }
    return status;
}

// Escalates: the signal, up to 5 s for the program to end, then SIGKILL and up to 60 s more; -1
// when it still has not been reaped.
int BackgroundProgram::stop(int signal) {
    if (status) {
        return *status;
    }
    ::kill(child, signal);
    if (!waitForExit(5)) {
        ::kill(child, SIGKILL);
        waitForExit(60);
    }
    return status.value_or(-1);
}

std::string BackgroundProgram::log() const {
    return readAll(logFile);
}

ProgramRun runProgram(const fs::path& program, const std::vector<std::string>& arguments, double timeout) {
    // The scratch folder holds the two output files and lives to the end of the function, after
    // both are read.
    const TemporaryFolder scratch("halvern-run");
    const fs::path& folder = scratch.path();
    const pid_t pid = spawn(program, arguments, folder / "out", folder / "err");
    ProgramRun run;
    if (const auto status = reap(pid, timeout)) {
        run.exitStatus = *status;
    } else {
        ::kill(pid, SIGKILL);
        reap(pid, 60);
    }
    run.standardOutput = readAll(folder / "out");
    run.standardError = readAll(folder / "err");
    return run;
}

bool waitForService(const std::string& serviceName, double seconds) {
    const auto socketPath = paths::serviceSocket(serviceName).string();
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        // Each try uses a new descriptor, closed right after the connect, so a successful probe
        // leaves no connection open.
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path too long for sun_path can never connect, so the wait ends at once with false;
        // otherwise the copy leaves the zero-initialised address's last byte as its terminator.
        if (socketPath.size() < sizeof address.sun_path) {
            socketPath.copy(address.sun_path, socketPath.size());
            const bool connected =
                ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            ::close(descriptor);
            if (connected) {
                return true;
            }
        } else {
            ::close(descriptor);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string readFileOnceItHolds(const fs::path& file, const std::string& text, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        auto content = readAll(file);
        // The deadline is checked only after a read, so the file's latest content is returned even
        // when time ran out.
        if (content.find(text) != std::string::npos || Clock::now() >= deadline) {
            return content;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string readHistoryOnceItHolds(const fs::path& file, const std::string& text, double seconds) {
    const auto journal = fs::path(file.string() + ".journal");
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        // The file and its journal are searched as one text, so text written only to the journal
        // by a later write still matches.
        auto content = readAll(file) + readAll(journal);
        if (content.find(text) != std::string::npos || Clock::now() >= deadline) {
            return content;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

fs::path unsignedCopy(const fs::path& program, const fs::path& destination) {
    const auto text = readAll(program);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    // Without an appended signature the whole file is copied; with one, only the first
    // signedLength bytes, which leaves the signature block out.
    std::size_t length = text.size();
    if (const auto appended = codesign::readAppendedSignature(bytes)) {
        length = static_cast<std::size_t>(appended->signedLength);
    }
    fs::create_directories(destination.parent_path());
    std::ofstream(destination, std::ios::binary).write(text.data(), static_cast<std::streamsize>(length));
    // Mode 0755: only the owner may write, and everybody may read and run the copy, as a program
    // run as another user needs.
    fs::permissions(destination, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    return destination;
}

std::string groupSuiteProgramAsNobody(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments, std::optional<gid_t> group) {
    // setpriv runs the program as nobody and nogroup with either the one given supplementary group
    // or none, so it does not keep the test user's groups.
    std::vector<std::string> words{"--reuid=nobody", "--regid=nogroup",
                                   group ? "--groups=" + std::to_string(*group) : "--clear-groups",
                                   program.string(), "--host-requirement", ""};
    words.insert(words.end(), arguments.begin(), arguments.end());
    LineProcess process("/usr/bin/setpriv", words);
    std::string last;
    // Lines are read until nextLine gives nothing, with a 60 s wait for each, and only the last is
    // kept as the result.
    while (auto line = process.nextLine(60)) {
        last = std::move(*line);
    }
    process.finish();
    return last;
}

} // namespace halvern::testing
