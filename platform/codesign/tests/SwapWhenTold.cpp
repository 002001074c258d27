// A library the tests preload into a program: once a line comes on standard input it makes the kernel name
// the file HALVERN_SWAP_WHEN_TOLD as the program its process runs, with the program's own code unmapped and
// its own left in this library, and then waits for good. Read before the program's code runs, which it never
// returns to.
#include "tests/end-to-end/attacker/ProgramSwap.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

__attribute__((constructor)) void swapWhenTold() {
    const char* file = std::getenv("HALVERN_SWAP_WHEN_TOLD");
    if (file == nullptr || *file == '\0') {
        return;
    }
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
    }
    const int step = halvern::attack::swapProgram(file, halvern::attack::OldCode::unmapped);
    char line[96];
    const int length = step == 0 ? std::snprintf(line, sizeof line, "swapped\n")
                                 : std::snprintf(line, sizeof line, "swap failed %d %d\n", step, errno);
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, static_cast<std::size_t>(length));
    for (;;) {
        ::pause();
    }
}

} // namespace
