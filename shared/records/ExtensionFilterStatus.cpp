/*
 * Identifies a running process through /proc by its pid, start time and real user, and uses that
 * triple to decide whether a stored filter status still comes from its live writer. procFile reads
 * a whole proc file, startTimeOf and realUserOf parse stat and status, running combines the two
 * and gives nothing if either part fails, ofThisProcess stamps the caller into a record, and
 * isFilteringNow reads the pid again and compares the fresh instance with the stored one.
 */
#include "shared/records/ExtensionFilterStatus.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace halvern {
namespace {

// Gives nothing when the file cannot be opened, for example after the process has exited.
std::optional<std::string> procFile(pid_t pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
    if (!file) {
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Field 22 of a stat line: counted after the command, which sits in parentheses and may hold any
// character, so from the last ')'.
std::optional<std::int64_t> startTimeOf(const std::string& stat) {
    const auto end = stat.rfind(')');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    // The text after the last ')' begins with field 3, the state; e.g. "12 (a) b) S 1 …" resumes
    // at "S".
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    // Fields 3 to 21 come before it.
    for (int number = 3; number <= 21; ++number) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    std::int64_t startTime = 0;
    if (!(fields >> startTime)) {
        return std::nullopt;
    }
    return startTime;
}

// The real user of a status text ("Uid:\treal\teffective\tsaved\tfilesystem").
std::optional<std::uint32_t> realUserOf(const std::string& status) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind at position 0 is a prefix test; the first number after "Uid:" is the real user,
        // and a Uid line without one ends the search with nothing.
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream values(line.substr(4));
            std::uint32_t real = 0;
            if (values >> real) {
                return real;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<ProcessInstance> ProcessInstance::running(pid_t pid) {
    // Pids of zero or below are refused before /proc is read.
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto stat = procFile(pid, "stat");
    const auto status = procFile(pid, "status");
    const auto startTime = stat ? startTimeOf(*stat) : std::nullopt;
    const auto user = status ? realUserOf(*status) : std::nullopt;
    if (!startTime || !user) {
        return std::nullopt;
    }
    return ProcessInstance{pid, *startTime, *user};
}

std::optional<ExtensionFilterStatus> ExtensionFilterStatus::ofThisProcess(bool filtering, double now) {
    const auto process = ProcessInstance::running(::getpid());
    if (!process) {
        return std::nullopt;
    }
    return ExtensionFilterStatus{filtering, *process, now};
}

bool ExtensionFilterStatus::isFilteringNow(std::uint32_t userID) const {
    if (!filtering || process.userID != userID || process.pid <= 0) {
        return false;
    }
    // If the pid has been reused, the new process has a different start time, so comparing all
    // three fields fails.
    return ProcessInstance::running(static_cast<pid_t>(process.pid)) == process;
}

} // namespace halvern
