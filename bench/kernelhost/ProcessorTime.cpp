/*
 * Reads processor time and load from /proc: ticksOf sums one process's or thread's user and system
 * ticks, percentOfACore scales a tick count to one core (300 ticks at 100 a second over 60 s gives
 * 5%), and loadAverages returns the first two fields of /proc/loadavg.
 */
#include "bench/kernelhost/ProcessorTime.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace halvern::testing {

long ticksOf(pid_t pid, pid_t thread) {
    std::ifstream file("/proc/" + std::to_string(pid) + (thread ? "/task/" + std::to_string(thread) : "") + "/stat");
    std::string line;
    std::getline(file, line);
    // The name in parentheses may hold spaces, so fields are counted after the last ')': the next
    // field is field 3, and fields 14 and 15 are user and system time.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long used = 0;
    for (int index = 3; rest >> field && index <= 15; ++index) {
        if (index == 14 || index == 15) {
            used += std::atol(field.c_str());
        }
    }
    return used;
}

double percentOfACore(long ticks, double seconds) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

std::string loadAverages() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    file >> one >> five;
    return one + " " + five;
}

} // namespace halvern::testing
