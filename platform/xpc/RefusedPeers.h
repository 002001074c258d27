#pragma once

#include "platform/codesign/PeerValidation.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace halvern::xpc::detail {

// Why a peer was refused, in words for the log that say what to change: the check it failed (see
// codesign::examinePeerProcess), or, when it passed them all, that its program is not one the service serves
// (`requirementMet` false) or may call nothing there.
std::string_view refusalReason(const codesign::PeerExamination& examination, bool requirementMet);

// The log of refused peers that wait for an answer: a refused peer gets no reply (a reply would tell it what
// to change), so the log says why, once per process instance (its pid and start time), however often it
// connects again. At most `linesPerHour` lines an hour for the processes of each user, so that a program
// connecting from ever new processes can neither flood the log nor use up the lines that another user's
// refusals need; what is left out meanwhile is counted in that user's next line. The logger escapes what the
// line quotes of the peer (its program's path). Any thread.
class RefusedPeerLog {
public:
    using Clock = std::chrono::steady_clock;
    // Writes one line of the log.
    using Writer = void (*)(std::string_view line);

    explicit RefusedPeerLog(std::size_t linesPerHour = 60, Writer writer = nullptr);

    // The line to log for the refusal of process `pid` (started at `startTime`, running `program`, as user
    // `user`) by `service`, or nothing when this instance was logged already or the hour's lines are used up.
    std::optional<std::string> note(std::string_view service, pid_t pid, std::uint64_t startTime,
                                    std::string_view program, uid_t user, std::string_view reason,
                                    Clock::time_point now = Clock::now());

    // The process-wide log, which writes to the xpc layer's logger.
    static RefusedPeerLog& shared();

    // Logs the refusal of the peer `pid` of `service` (see note), reading its instance and program from
    // /proc.
    void refused(std::string_view service, pid_t pid, const codesign::PeerExamination& examination,
                 bool requirementMet);

private:
    // How many instances are remembered; past it, all are forgotten (each may then be logged once more).
    static constexpr std::size_t rememberedCapacity = 4096;
    // How many users' budgets are kept; past it, those whose hour is over are forgotten, and all if none is.
    static constexpr std::size_t budgetedUsersCapacity = 1024;

    // The lines of one user's hour.
    struct Budget {
        Clock::time_point hourStart{};
        std::size_t lines = 0;
        std::size_t leftOut = 0;
    };
    Budget& budgetOf(uid_t user, Clock::time_point now); // behind mutex

    const std::size_t linesPerHour;
    const Writer writer;
    std::mutex mutex;
    std::set<std::pair<pid_t, std::uint64_t>> logged; // behind mutex
    std::map<uid_t, Budget> budgets;                  // behind mutex
};

} // namespace halvern::xpc::detail
