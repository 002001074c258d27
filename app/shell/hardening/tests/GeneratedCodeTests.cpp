#include "app/shell/hardening/GeneratedCode.h"
#include "tests/support/Spawn.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::app {
namespace {

constexpr int getMdwe = 66; // PR_GET_MDWE

// Whether memory that is writable and executable at once, as a just-in-time compiler maps it, can be had.
bool mayMapGeneratedCode() {
    void* memory =
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    ::munmap(memory, 4096);
    return true;
}

// Where the kernel takes it, the app can map no memory to write code into, while a program it starts can (a
// browser, pkexec). Elsewhere (Debian 12's kernel) nothing changes at all.
TEST(GeneratedCode, IsRefusedToTheAppAndNotToWhatItStarts) {
    auto refused = testing::ChildProcess::forked([] {
        if (!refuseGeneratedCode()) {
            return mayMapGeneratedCode() && ::prctl(getMdwe, 0, 0, 0, 0) <= 0;
        }
        if (mayMapGeneratedCode()) {
            return false;
        }
        const pid_t started = ::fork();
        if (started == 0) {
            _exit(mayMapGeneratedCode() && ::prctl(getMdwe, 0, 0, 0, 0) == 0 ? 0 : 1);
        }
        int status = 0;
        return started > 0 && ::waitpid(started, &status, 0) == started && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    });
    EXPECT_EQ(refused.wait(60), 0);
}

} // namespace
} // namespace halvern::app
