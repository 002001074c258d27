#include "app/shell/hardening/GeneratedCode.h"
#include "tests/support/Spawn.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::app {
namespace {

constexpr int setMdwe = 65;                 // PR_SET_MDWE
constexpr int getMdwe = 66;                 // PR_GET_MDWE
constexpr unsigned long refuseExecGain = 1; // PR_MDWE_REFUSE_EXEC_GAIN
constexpr unsigned long noInherit = 2;      // PR_MDWE_NO_INHERIT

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

// Whether the kernel takes the refusal as the app asks for it (Linux 6.7 and later), asked directly in a
// child of the test's.
bool kernelTakesRefusal() {
    auto probe = testing::ChildProcess::forked(
        [] { return ::prctl(setMdwe, refuseExecGain | noInherit, 0, 0, 0) == 0; });
    return probe.wait(60) == 0;
}

// Wherever the kernel takes it, the app can map no memory to write code into, while a program it starts can
// (a browser, pkexec). Elsewhere (Debian 12's kernel) nothing changes at all.
TEST(GeneratedCode, IsRefusedToTheAppAndNotToWhatItStarts) {
    const bool takes = kernelTakesRefusal();
    auto refused = testing::ChildProcess::forked([takes] {
        if (refuseGeneratedCode() != takes) {
            return false;
        }
        if (!takes) {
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
