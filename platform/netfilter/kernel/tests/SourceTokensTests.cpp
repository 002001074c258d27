#include "platform/netfilter/kernel/SourceTokens.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

// A running `sleep`, as the kernel would have recorded it acting.
class Sleeper {
public:
    Sleeper() {
        pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "30", nullptr);
            ::_exit(127);
        }
        // Until it runs sleep rather than this program's fork.
        struct stat own {};
        ::stat("/proc/self/exe", &own);
        for (int attempt = 0; attempt < 500; ++attempt) {
            struct stat running {};
            if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 && running.st_ino != own.st_ino) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~Sleeper() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    SenderProcess recorded() const {
        SenderProcess process;
        process.pid = pid;
        process.tid = pid;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int number = 3; number <= 22 && fields >> field; ++number) {
        }
        process.startTime = std::stoull(field) * (1'000'000'000ULL / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
        struct stat running {};
        ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running);
        process.exeDevice = running.st_dev;
        process.exeInode = running.st_ino;
        return process;
    }

    pid_t pid = -1;
};

TEST(SourceTokens, NameTheProcessOnlyWhileItIsTheInstanceTheKernelSawAct) {
    Sleeper sleeper;
    const SenderProcess seen = sleeper.recorded();
    EXPECT_TRUE(sourceTokensOf(seen).process) << "the process that acted";

    SenderProcess reused = seen;
    reused.startTime += 1'000'000'000; // its pid now names a process started later
    SenderProcess otherProgram = seen;
    otherProgram.exeInode += 1; // it has exec'd another program since
    SenderProcess kernelThread = seen;
    kernelThread.exeInode = 0;
    for (const auto& [name, process] : {std::pair{"a reused pid", reused}, std::pair{"another program", otherProgram},
                                        std::pair{"no executable", kernelThread}}) {
        const SourceTokens tokens = sourceTokensOf(process);
        EXPECT_FALSE(tokens.process) << name;
        EXPECT_FALSE(tokens.application) << name;
    }
}

} // namespace
} // namespace halvern::netfilter::kernel
