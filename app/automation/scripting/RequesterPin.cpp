// Linked into halvern-ctl only: holds its parent before anything else of the program runs.
#include "app/automation/scripting/RequesterPin.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Puts `descriptor` at `number` (close-on-exec), replacing whatever is there.
void place(int descriptor, int number) {
    if (descriptor >= 0 && descriptor != number) {
        ::dup3(descriptor, number, O_CLOEXEC);
        ::close(descriptor);
    }
}

// The earliest a program's own code runs: before the constructors of C++ objects, with nothing but the
// libraries loaded. Nothing the starter left open stays: no descriptor can pass for the two below.
__attribute__((constructor(101))) void holdTheRequester() {
    ::close_range(3, ~0U, 0);
    const pid_t parent = ::getppid();
    char program[64];
    std::snprintf(program, sizeof program, "/proc/%d/exe", static_cast<int>(parent));
    // Opened above the two numbers, then moved onto them. The program first: a parent that runs another one
    // before the process is held is then seen to run another program than the one held.
    const int file = ::fcntl(::open(program, O_PATH | O_CLOEXEC), F_DUPFD_CLOEXEC, 10);
    const int process = ::fcntl(static_cast<int>(::syscall(SYS_pidfd_open, parent, 0)), F_DUPFD_CLOEXEC, 10);
    ::close_range(3, 9, 0);
    // A parent that ended meanwhile handed this process to another: the handles would name nothing it chose.
    if (process < 0 || file < 0 || ::getppid() != parent) {
        ::close_range(3, ~0U, 0);
        return;
    }
    place(process, halvern::scripting::requesterProcessDescriptor);
    place(file, halvern::scripting::requesterProgramDescriptor);
}

} // namespace
