#include "platform/xpc/RefusedPeers.h"

#include "platform/log/Logger.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <unistd.h>

namespace halvern::xpc::detail {
namespace {

constexpr auto hour = std::chrono::hours(1);

void writeToLog(std::string_view line) {
    Logger("com.tovesmark.halvern", "xpc").error("{}", line);
}

// A small file of /proc/<pid>; empty when it cannot be read.
std::string procText(pid_t pid, const char* name) {
    const auto path = fmt::format("/proc/{}/{}", pid, name);
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return {};
    }
    char buffer[4096];
    const auto count = ::read(file, buffer, sizeof buffer);
    ::close(file);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
}

// Field 22 of /proc/<pid>/stat (after the command's closing parenthesis, field 3 is the first): when the
// process started; with the pid it names one process instance.
std::uint64_t startTimeOf(pid_t pid) {
    const auto stat = procText(pid, "stat");
    const auto end = stat.rfind(')');
    if (end == std::string::npos) {
        return 0;
    }
    std::size_t at = end + 1;
    for (int field = 3; field <= 22 && at < stat.size(); ++field) {
        at = stat.find_first_not_of(' ', at);
        const auto next = stat.find(' ', at);
        if (field == 22 && at != std::string::npos) {
            std::uint64_t value = 0;
            std::from_chars(stat.data() + at, stat.data() + (next == std::string::npos ? stat.size() : next),
                            value);
            return value;
        }
        at = next;
    }
    return 0;
}

uid_t userOf(pid_t pid) {
    const auto status = procText(pid, "status");
    const auto at = status.find("\nUid:");
    unsigned long user = static_cast<uid_t>(-1);
    if (at != std::string::npos) {
        auto begin = status.find_first_not_of(" \t", at + 5);
        if (begin != std::string::npos) {
            std::from_chars(status.data() + begin, status.data() + status.size(), user);
        }
    }
    return static_cast<uid_t>(user);
}

std::string programOf(pid_t pid) {
    char path[4096];
    const auto length = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length))
                      : std::string("an unknown program");
}

} // namespace

std::string_view refusalReason(const codesign::PeerExamination& examination, bool requirementMet) {
    using codesign::PeerCheckStep;
    if (examination.outcome == codesign::PeerCheck::satisfies) {
        return requirementMet ? "its program may call nothing on this service, run by its user"
                              : "its program is not signed as one this service serves";
    }
    if (examination.outcome == codesign::PeerCheck::notInspectable) {
        return "it may not be inspected";
    }
    if (!examination.lastStepPassed) {
        return "it is traced, can be traced by its own user, or ended while it was checked";
    }
    switch (*examination.lastStepPassed) {
    case PeerCheckStep::process:
        return "the kernel did not start it in secure execution";
    case PeerCheckStep::start:
        return "its program was deleted or replaced, lies where others than root can change it, or its start "
               "did not "
               "give it its program's group";
    case PeerCheckStep::executable:
        return "it runs code that no signature covers (executable memory that no file backs, as code "
               "generated at "
               "run time or injected; a library in a place others than root can change; or code written "
               "since it was "
               "mapped)";
    case PeerCheckStep::mappedCode:
        return "its program is not validly signed";
    case PeerCheckStep::signature:
        return "it ran another program while it was checked, or holds its connection from before the program "
               "it runs";
    }
    return "it failed the check";
}

RefusedPeerLog::RefusedPeerLog(std::size_t linesPerHour, Writer writer)
    : linesPerHour(linesPerHour), writer(writer != nullptr ? writer : writeToLog) {}

std::optional<std::string> RefusedPeerLog::note(std::string_view service, pid_t pid, std::uint64_t startTime,
                                                std::string_view program, uid_t user, std::string_view reason,
                                                Clock::time_point now) {
    const std::lock_guard guard(mutex);
    if (logged.contains({pid, startTime})) {
        return std::nullopt;
    }
    if (now - hourStart >= hour) {
        hourStart = now;
        linesThisHour = 0;
    }
    if (linesThisHour >= linesPerHour) {
        ++leftOut;
        return std::nullopt;
    }
    if (logged.size() >= rememberedCapacity) {
        logged.clear();
    }
    logged.emplace(pid, startTime);
    ++linesThisHour;
    auto line =
        fmt::format("Refused process {} ({}, user {}) on {}: {}; its connections are closed unanswered "
                    "until it ends",
                    pid, program, user, service, reason);
    if (leftOut > 0) {
        line += fmt::format(" ({} other refusals were not logged meanwhile)", leftOut);
        leftOut = 0;
    }
    return line;
}

RefusedPeerLog& RefusedPeerLog::shared() {
    static auto* log = new RefusedPeerLog();
    return *log;
}

void RefusedPeerLog::refused(std::string_view service, pid_t pid,
                             const codesign::PeerExamination& examination, bool requirementMet) {
    if (pid <= 0) {
        return;
    }
    if (const auto line = note(service, pid, startTimeOf(pid), programOf(pid), userOf(pid),
                               refusalReason(examination, requirementMet))) {
        writer(*line);
    }
}

} // namespace halvern::xpc::detail
