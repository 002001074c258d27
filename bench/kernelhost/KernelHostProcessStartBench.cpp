// What process starts cost the kernel host: the helper and the extension filtering a network namespace of this
// program's own with a rule set published, while processes that never send (a program that exits at once) start
// at a steady rate, elsewhere on the machine (the first network namespace) or in the filtered namespace itself.
// Windows without and with the starts alternate, so that the machine's load weighs on both alike; prints the two
// programs' processor time in each, as a percentage of one core, and what the starts added. Needs root; run it
// from a Release build:
//   sudo bench/halvern_kernel_host_process_start_bench [starts a second] [seconds a window] [rounds]
#include "bench/kernelhost/FilteringHost.h"
#include "bench/kernelhost/ProcessorTime.h"
#include "bench/kernelhost/TinyProgram.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/LocalServers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace halvern;
using namespace halvern::testing;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// Ticks of each thread of a process, by name (threads of one name added up).
std::map<std::string, long> threadTicks(pid_t pid) {
    std::map<std::string, long> ticks;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream file(task.path() / "stat");
        std::string line;
        std::getline(file, line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        ticks[line.substr(open + 1, close - open - 1)] += ticksOf(pid, std::atoi(task.path().filename().c_str()));
    }
    return ticks;
}

// Writes a program that exits at once and needs no loader or library (an ELF file of one loaded segment: exit(0)),
// so that starting it costs the machine little beyond the exec itself and a busy machine still starts a thousand a
// second.
fs::path writeQuickExit(const fs::path& folder) {
    // mov eax, 60; xor edi, edi; syscall
    const auto path = folder / "quick-exit";
    writeTinyProgram(path, {0xb8, 0x3c, 0x00, 0x00, 0x00, 0x31, 0xff, 0x0f, 0x05});
    return path;
}

// Starts `program` at a steady rate from several threads, in the network namespace `space` (-1: this one), while
// it lives; counts the starts.
class Starter {
public:
    Starter(const fs::path& program, double perSecond, int space) {
        constexpr int threads = 32; // a start takes tens of milliseconds on a busy machine
        for (int index = 0; index < threads; ++index) {
            workers.emplace_back([this, program, perSecond, space] {
                if (space >= 0) {
                    ::setns(space, CLONE_NEWNET); // this thread's starts are that namespace's processes
                }
                const auto spacing = std::chrono::duration<double>(threads / perSecond);
                auto next = std::chrono::steady_clock::now();
                std::string name = program.string();
                char* argv[] = {name.data(), nullptr};
                while (!stopping) {
                    pid_t child = -1;
                    if (::posix_spawn(&child, name.c_str(), nullptr, nullptr, argv, environ) == 0) {
                        ::waitpid(child, nullptr, 0);
                        ++started;
                    }
                    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(spacing);
                    std::this_thread::sleep_until(next);
                }
            });
        }
    }
    ~Starter() {
        stopping = true;
        for (auto& worker : workers) {
            worker.join();
        }
    }
    long count() const { return started; }

private:
    std::atomic<bool> stopping{false};
    std::atomic<long> started{0};
    std::vector<std::thread> workers;
};

} // namespace

int main(int argc, char** argv) {
    const double perSecond = argc > 1 ? std::atof(argv[1]) : 1000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    ::setenv("HALVERN_BUILD_DIR", HALVERN_BUILD_FOLDER, 0); // where the programs it runs are
    const int firstNamespace = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (firstNamespace < 0 || !enterPrivateNetworkNamespace()) {
        std::fprintf(stderr, "needs root (it makes a network namespace)\n");
        return 1;
    }
    TemporaryRoot root;
    const auto host = FilteringHost::start(root);
    if (!host) {
        return 1;
    }
    TrafficBridgeHarness& bridge = host->bridge;
    BackgroundProgram& extension = *host->extension;
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the first rules read and the start settle
    const auto quickExit = writeQuickExit(root.path());

    const pid_t helper = bridge.helper().pid();
    const auto used = [&] { return ticksOf(helper) + ticksOf(extension.pid()); };
    for (const auto& [where, space] : {std::pair{"elsewhere on the machine", firstNamespace},
                                       std::pair{"in the filtered namespace", -1}}) {
        std::vector<double> quiet;
        std::vector<double> busy;
        std::map<std::string, long> threadsQuiet; // the extension's threads, over all rounds
        std::map<std::string, long> threadsBusy;
        double rate = 0;
        for (int round = 0; round < rounds; ++round) {
            const long before = used();
            const auto threadsBefore = threadTicks(extension.pid());
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const long between = used();
            const auto threadsBetween = threadTicks(extension.pid());
            long starts = 0;
            {
                Starter starter(quickExit, perSecond, space);
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                starts = starter.count();
            }
            const auto threadsAfter = threadTicks(extension.pid());
            for (const auto& [name, ticks] : threadsAfter) {
                if (threadsBefore.contains(name) && threadsBetween.contains(name)) {
                    threadsQuiet[name] += threadsBetween.at(name) - threadsBefore.at(name);
                    threadsBusy[name] += ticks - threadsBetween.at(name);
                }
            }
            quiet.push_back(percentOfACore(between - before, seconds));
            busy.push_back(percentOfACore(used() - between, seconds));
            rate += static_cast<double>(starts) / seconds / rounds;
        }
        std::sort(quiet.begin(), quiet.end());
        std::sort(busy.begin(), busy.end());
        const auto median = [](const std::vector<double>& values) { return values[values.size() / 2]; };
        std::printf("helper + extension, %d rounds of %.0f s, load %s; processes started %s (%.0f a second):\n",
                    rounds, seconds, loadAverages().c_str(), where, rate);
        std::printf("  without starts: median %6.3f %% of a core | with: median %6.3f %% | added %6.3f %%\n",
                    median(quiet), median(busy), median(busy) - median(quiet));
        for (const auto& [name, ticks] : threadsBusy) {
            if (ticks + threadsQuiet[name] > 0) {
                std::printf("    extension thread %-16s without %6.3f %% | with %6.3f %%\n", name.c_str(),
                            percentOfACore(threadsQuiet[name], seconds * rounds),
                            percentOfACore(ticks, seconds * rounds));
            }
        }
    }
    return 0;
}
