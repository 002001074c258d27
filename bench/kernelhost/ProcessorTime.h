#pragma once

#include <string>
#include <sys/types.h>

namespace halvern::testing {

// Clock ticks of processor time (user and system) a process has used, its ended threads included; or, given a
// thread, that thread's.
long ticksOf(pid_t pid, pid_t thread = 0);

// Ticks as a percentage of one core over `seconds`.
double percentOfACore(long ticks, double seconds);

// The machine's load averages over one and five minutes, as /proc/loadavg gives them.
std::string loadAverages();

} // namespace halvern::testing
