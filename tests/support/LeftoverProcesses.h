#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Processes a test leaves running. A test program that links LeftoverProcessCheck.cpp (the kernel-host and
// end-to-end suites) reaps the orphans of whatever it starts, so that a process whose parent ended (a program an
// attacker started, then killed with the attacker) is still found as its own; after each test, once the fixture
// is gone, every such process still running is ended by pid and named in a failure of that test.
namespace halvern::testing {

struct RunningProcess {
    pid_t pid = 0;
    uid_t user = 0;
    std::uint64_t started = 0; // clock ticks after boot: with the pid, names the process
    std::string command;       // its command line, shortened

    // "4242 (user 65534): halvern-ctl set-control false".
    std::string description() const;
};

// Makes this process the reaper of its descendants' orphans; whether it is.
bool adoptOrphans();

// The processes that descend from this one and run (the ended ones waiting to be reaped left out).
std::vector<RunningProcess> runningDescendants();

// Reaps this process's children that have ended (orphans it took in among them), so that none stays a zombie of
// a machine whose first process does not reap them either. For the end of a test, when no test holds a child.
void reapEndedChildren();

// Ends each with SIGKILL if it is still the process found (the same pid and start), and reaps those that are this
// process's children; returns once none of them runs (or a minute has passed).
void endProcesses(const std::vector<RunningProcess>& processes);

} // namespace halvern::testing
