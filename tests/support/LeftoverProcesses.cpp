#include "tests/support/LeftoverProcesses.h"

#include "tests/support/Eventually.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

struct Entry {
    pid_t parent = 0;
    char state = '?';
    std::uint64_t started = 0;
};

// The parent, state and start of the process, from /proc/<pid>/stat; nothing once it has gone.
std::optional<Entry> entryOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    const auto end = line.rfind(')');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    // After the name: state, parent, then 17 fields up to the start time.
    std::istringstream fields(line.substr(end + 1));
    Entry entry;
    long parent = 0;
    if (!(fields >> entry.state >> parent)) {
        return std::nullopt;
    }
    std::string skipped;
    for (int field = 0; field < 17; ++field) {
        fields >> skipped;
    }
    if (!(fields >> entry.started)) {
        return std::nullopt;
    }
    entry.parent = pid_t(parent);
    return entry;
}

uid_t userOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            return uid_t(std::strtoul(line.c_str() + 4, nullptr, 10));
        }
    }
    return uid_t(-1);
}

std::string commandOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    while (!command.empty() && command.back() == '\0') {
        command.pop_back();
    }
    for (auto& character : command) {
        if (character == '\0') {
            character = ' ';
        }
    }
    constexpr std::size_t longest = 200;
    return command.size() > longest ? command.substr(0, longest) + "…" : command;
}

bool isRunning(const RunningProcess& process) {
    const auto entry = entryOf(process.pid);
    return entry && entry->started == process.started && entry->state != 'Z' && entry->state != 'X';
}

} // namespace

std::string RunningProcess::description() const {
    return std::to_string(pid) + " (user " + std::to_string(user) + "): " + (command.empty() ? "?" : command);
}

bool adoptOrphans() {
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

std::vector<RunningProcess> runningDescendants() {
    std::multimap<pid_t, std::pair<pid_t, Entry>> children;
    std::error_code error;
    for (const auto& folder : fs::directory_iterator("/proc", error)) {
        const auto name = folder.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = pid_t(std::stol(name));
        if (const auto entry = entryOf(pid)) {
            children.emplace(entry->parent, std::make_pair(pid, *entry));
        }
    }
    std::vector<RunningProcess> found;
    std::vector<pid_t> parents{::getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child) {
            const auto& [pid, entry] = child->second;
            parents.push_back(pid);
            if (entry.state != 'Z' && entry.state != 'X') {
                found.push_back({pid, userOf(pid), entry.started, commandOf(pid)});
            }
        }
    }
    return found;
}

void reapEndedChildren() {
    std::error_code error;
    for (const auto& folder : fs::directory_iterator("/proc", error)) {
        const auto name = folder.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = pid_t(std::stol(name));
        const auto entry = entryOf(pid);
        if (entry && entry->parent == ::getpid() && entry->state == 'Z') {
            ::waitpid(pid, nullptr, WNOHANG);
        }
    }
}

void endProcesses(const std::vector<RunningProcess>& processes) {
    for (const auto& process : processes) {
        // Held first, then checked: the pid cannot name another process once the signal goes.
        const int handle = int(::syscall(SYS_pidfd_open, process.pid, 0));
        if (handle < 0) {
            continue;
        }
        if (isRunning(process)) {
            ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
        }
        ::close(handle);
    }
    eventually(
        [&] {
            bool anyRuns = false;
            for (const auto& process : processes) {
                // One look at each: a process seen ending is looked at again until it is a zombie, and reaped.
                const auto entry = entryOf(process.pid);
                if (!entry || entry->started != process.started) {
                    continue;
                }
                if (entry->parent == ::getpid() && entry->state == 'Z') {
                    ::waitpid(process.pid, nullptr, WNOHANG);
                }
                anyRuns = anyRuns || (entry->state != 'Z' && entry->state != 'X');
            }
            return !anyRuns;
        },
        60);
}

} // namespace halvern::testing
