/*
 * Builds the log lines for peers that a service refused and limits how many are written.
 * refusalReason maps a codesign::PeerRefusal to advice in words. refused reads the peer's start
 * time, program path and user from /proc and passes them to note. Under the mutex, note drops
 * repeats of one (pid, start time) instance, charges the line to that user's hourly budget through
 * budgetOf, and returns the text, which refused hands to the writer. shared() is one heap object
 * that is never destroyed.
 */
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

// The budget window. It is fixed, not sliding: a new hour starts with the first refusal after the
// old one has run out.
constexpr auto hour = std::chrono::hours(1);

void writeToLog(std::string_view line) {
    // Refusal lines are written at error level.
    Logger("com.tovesmark.halvern", "xpc").error("{}", line);
}

// A small file of /proc/<pid>; empty when it cannot be read.
std::string procText(pid_t pid, const char* name) {
    const auto path = fmt::format("/proc/{}/{}", pid, name);
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return {};
    }
    // One read of at most 4096 bytes. Anything past that is lost, and a failed or empty read gives
    // an empty string.
    char buffer[4096];
    const auto count = ::read(file, buffer, sizeof buffer);
    ::close(file);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
}

// Field 22 of /proc/<pid>/stat (after the command's closing parenthesis, field 3 is the first): when the
// process started; with the pid it names one process instance.
std::uint64_t startTimeOf(pid_t pid) {
    const auto stat = procText(pid, "stat");
    // The command name in parentheses may itself hold spaces or ')'. Searching from the last ')'
    // skips all of it.
    const auto end = stat.rfind(')');
    if (end == std::string::npos) {
        return 0;
    }
    std::size_t at = end + 1;
    // The loop walks space-separated fields. For "12 (a b) S 1 …", field 3 is "S" and field 4 is
    // "1". It returns 0 when the file could not be read or has fewer than 22 fields.
    for (int field = 3; field <= 22 && at < stat.size(); ++field) {
        at = stat.find_first_not_of(' ', at);
        const auto next = stat.find(' ', at);
        // If from_chars finds no digits, value stays 0.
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
    // The leading newline keeps the match off a "Uid:" that is not at the start of a line. The
    // first number on that line is the real uid.
    const auto at = status.find("\nUid:");
    // The start value, 4294967295 for a 32-bit uid_t, stays when the line is missing or
    // unparsable, because from_chars leaves it unchanged on failure. The cast back then gives
    // (uid_t)-1.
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
    // readlink writes no terminating NUL, so the returned length bounds the string. A failure (-1)
    // or empty result gives the placeholder text.
    const auto length = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length))
                      : std::string("an unknown program");
}

} // namespace

// Every refusal value has its own text. The final return covers a value that no case lists.
std::string_view refusalReason(const codesign::PeerExamination& examination, bool requirementMet) {
    using codesign::PeerRefusal;
    switch (examination.refusal) {
    case PeerRefusal::none:
        // With no refusal the examination passed, so only the requirement or the service's own
        // rules can have refused the peer.
        return requirementMet ? "its program may call nothing on this service, run by its user"
                              : "its program is not signed as one this service serves";
    case PeerRefusal::ended:
        return "it ended while it was checked";
    case PeerRefusal::notInspectable:
        return "this service may not look at its code";
    case PeerRefusal::otherUserNamespace:
        return "it runs in a user namespace of its own (as a container or a sandbox such as unshare, bwrap "
               "or "
               "flatpak makes), where its groups and whoever may trace it are its starter's to choose: start "
               "it "
               "outside one";
    case PeerRefusal::traced:
        return "a debugger or tracer (such as gdb or strace) is attached to it: start it without one";
    case PeerRefusal::traceableByItsUser:
        return "its user's other programs may attach to it and change what it runs (it did not make itself "
               "non-dumpable)";
    case PeerRefusal::notSecureExecution:
        return "the kernel did not start it in secure execution, so whoever started it could have had it "
               "load "
               "any code: start the installed program, not a copy, and not under no_new_privs (which some "
               "sandboxes and service managers set)";
    case PeerRefusal::programDeleted:
        return "its program file was deleted or replaced since it started (as an upgrade does): quit it and "
               "start "
               "it again";
    case PeerRefusal::programNotRootsFile:
        return "its program lies where others than root can change it (the file or a folder above it is not "
               "root's, or is writable by others): install it as the package installs it";
    case PeerRefusal::startWithoutGroup:
        return "its start did not give it the group its program is set-group-ID to (it was started under a "
               "debugger or tracer, or its program is not installed set-group-ID): start the installed "
               "program "
               "without a debugger, or install the package again";
    case PeerRefusal::connectedWithoutGroup:
        return "it made this connection without its program's group (from a thread that gave the group up, "
               "before it ran its program, or another process made the connection and handed it over)";
    case PeerRefusal::unsignedCode:
        return "it runs code that no signature covers (executable memory that no file backs, as code "
               "generated "
               "at run time or injected; a library in a place others than root can change; or code written "
               "since "
               "it was mapped)";
    case PeerRefusal::notValidlySigned:
        return "its program is not validly signed (unsigned, changed since it was signed, or signed with a "
               "key "
               "this system does not trust)";
    case PeerRefusal::ranAnotherProgram:
        return "it ran another program while it was checked";
    case PeerRefusal::connectionNotItsOwn:
        return "it does not hold this connection as one its program made (the connection is from before the "
               "program it runs, or it was handed over)";
    }
    return "it failed the check";
}

RefusedPeerLog::RefusedPeerLog(std::size_t linesPerHour, Writer writer)
    : linesPerHour(linesPerHour), writer(writer != nullptr ? writer : writeToLog) {}

std::optional<std::string> RefusedPeerLog::note(std::string_view service, pid_t pid, std::uint64_t startTime,
                                                std::string_view program, uid_t user, std::string_view reason,
                                                Clock::time_point now) {
    // One lock guards both the remembered instances and the budgets, since note updates both.
    const std::lock_guard guard(mutex);
    // A repeat of an instance already logged costs no budget and is not counted as left out.
    if (logged.contains({pid, startTime})) {
        return std::nullopt;
    }
    auto& budget = budgetOf(user, now);
    // A new Budget has hourStart at the clock's zero, so its first refusal normally starts a fresh
    // hour.
    if (now - budget.hourStart >= hour) {
        budget.hourStart = now;
        budget.lines = 0;
    }
    // With linesPerHour 60, the 61st refusal in the hour only bumps leftOut. Its instance is not
    // remembered, so a later hour can still log it.
    if (budget.lines >= linesPerHour) {
        ++budget.leftOut;
        return std::nullopt;
    }
    // Clearing before emplace keeps the set at no more than rememberedCapacity entries.
    if (logged.size() >= rememberedCapacity) {
        logged.clear();
    }
    // An instance is remembered only when its line is actually returned.
    logged.emplace(pid, startTime);
    ++budget.lines;
    auto line =
        fmt::format("Refused process {} ({}, user {}) on {}: {}; its connections are closed unanswered "
                    "until it ends",
                    pid, program, user, service, reason);
    // Left-out refusals are reported on the user's next logged line and then reset. Three dropped
    // refusals become " (3 other refusals … meanwhile)".
    if (budget.leftOut > 0) {
        line += fmt::format(" ({} other refusals of this user's processes were not logged meanwhile)",
                            budget.leftOut);
        budget.leftOut = 0;
    }
    return line;
}

RefusedPeerLog::Budget& RefusedPeerLog::budgetOf(uid_t user, Clock::time_point now) {
    // Pruning happens only when a user not yet known must be added at capacity. Known users never
    // trigger it.
    if (budgets.size() >= budgetedUsersCapacity && !budgets.contains(user)) {
        // A user whose hour is over has its whole budget again: forgetting it changes nothing.
        std::erase_if(budgets, [&](const auto& entry) { return now - entry.second.hourStart >= hour; });
        if (budgets.size() >= budgetedUsersCapacity) {
            // When every kept user is still inside its hour, all budgets go, along with their
            // leftOut counts.
            budgets.clear();
        }
    }
    // operator[] creates a zeroed Budget for a user seen for the first time.
    return budgets[user];
}

RefusedPeerLog& RefusedPeerLog::shared() {
    // A function-local static is initialised once, even when the first calls come from several
    // threads at once. The object is never deleted.
    static auto* log = new RefusedPeerLog();
    return *log;
}

void RefusedPeerLog::refused(std::string_view service, pid_t pid,
                             const codesign::PeerExamination& examination, bool requirementMet) {
    // A pid of zero or below has no /proc entry, so nothing is logged.
    if (pid <= 0) {
        return;
    }
    // The /proc reads happen before note takes the lock. For a process already gone they give
    // start time 0, the placeholder program and user (uid_t)-1, so such refusals share the
    // instance (pid, 0).
    if (const auto line = note(service, pid, startTimeOf(pid), programOf(pid), userOf(pid),
                               refusalReason(examination, requirementMet))) {
        // The writer runs outside the mutex, after note has returned.
        writer(*line);
    }
}

} // namespace halvern::xpc::detail
