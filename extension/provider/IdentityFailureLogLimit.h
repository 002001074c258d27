#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace halvern {

// Which failed identity lookups are logged, so that a flood of them (a program run again and again, or many
// programs the filter cannot see) cannot flood the log: in each window of time, the first failure of each
// program, and no more than a few lines in all. The failures not logged are counted, and the next line logged
// says how many there were. Any thread may ask.
class IdentityFailureLogLimit {
public:
    static constexpr double window = 60; // seconds of system uptime
    static constexpr std::size_t linesPerWindow = 10;

    // Whether a failure of `program` (a name for it) at `now` is logged: then how many failures were not
    // logged since the line before; nothing when it is not logged.
    std::optional<std::uint64_t> admit(const std::string& program, double now);

private:
    std::mutex lock;
    // Behind lock: when the window began, the programs logged in it, and the failures not logged since the
    // last line logged.
    std::optional<double> windowStart;
    std::unordered_set<std::string> loggedPrograms;
    std::uint64_t notLogged = 0;
};

} // namespace halvern
