// The memory and processor time of the helper and the extension under a steady load: the kernel host
// filtering a network namespace of this program's own (a rule set of a few thousand identifiers), while this
// program makes new connections to a local server at a steady rate and new processes (curl) connect now and
// then, for a while. Prints, at each sample, the connections and processes so far, the two programs' resident
// memory (and its anonymous part), their share of a core since the last sample, the size of the helper's
// detail history on disk and the machine's load; then how much each grew a minute, and its mean share of a
// core, over the first and the second half of the run: a program whose cost does not grow with what it holds
// levels off. Needs root; run it from a Release build:
//   sudo bench/halvern_kernel_host_trickle_bench [minutes] [connections a second] [new processes a second]
//                                                [seconds between samples]
#include "bench/kernelhost/FilteringHost.h"
#include "bench/kernelhost/ProcessorTime.h"
#include "tests/end-to-end/support/Programs.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/LocalServers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace halvern;
using namespace halvern::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Kibibytes of a field of /proc/<pid>/status ("VmRSS", "RssAnon").
long statusKibibytes(pid_t pid, const std::string& field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return 0;
}

// Repeats `work` at a steady rate on a thread of its own while it lives, counting the times.
class Steady {
public:
    Steady(double perSecond, std::function<void()> work) {
        thread = std::thread([this, perSecond, work = std::move(work)] {
            const auto spacing =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / perSecond));
            for (auto next = Clock::now(); !stopping; next += spacing) {
                work();
                ++done;
                std::this_thread::sleep_until(next + spacing);
            }
        });
    }
    ~Steady() {
        stopping = true;
        thread.join();
    }
    long count() const { return done; }

private:
    std::atomic<bool> stopping{false};
    std::atomic<long> done{0};
    std::thread thread;
};

struct Sample {
    double minutes = 0;
    long helper = 0;
    long extension = 0;
    // Clock ticks of processor time used so far.
    long helperTicks = 0;
    long extensionTicks = 0;
};

// Kibibytes a minute the program grew between two samples.
double growth(const Sample& from, const Sample& to, long Sample::*program) {
    return static_cast<double>(to.*program - from.*program) / (to.minutes - from.minutes);
}

// The program's mean share of a core between two samples.
double share(const Sample& from, const Sample& to, long Sample::*ticks) {
    return percentOfACore(to.*ticks - from.*ticks, (to.minutes - from.minutes) * 60);
}

// Bytes of the files in the folder whose names begin with `prefix`.
std::uintmax_t bytesOf(const fs::path& folder, const std::string& prefix) {
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0 && entry.is_regular_file(error)) {
            bytes += entry.file_size(error);
        }
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
    const double connectionsPerSecond = argc > 2 ? std::atof(argv[2]) : 94;
    const double processesPerSecond = argc > 3 ? std::atof(argv[3]) : 1;
    const double sampleSeconds = argc > 4 ? std::atof(argv[4]) : 60;
    ::setenv("HALVERN_BUILD_DIR", HALVERN_BUILD_FOLDER, 0); // where the programs it runs are
    if (!enterPrivateNetworkNamespace()) {
        std::fprintf(stderr, "needs root (it makes a network namespace)\n");
        return 1;
    }
    TemporaryRoot root;
    const auto host = FilteringHost::start(root);
    if (!host) {
        return 1;
    }
    const pid_t helper = host->bridge.helper().pid();
    const pid_t extension = host->extension->pid();
    LocalHttpServer server(1000);
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the first rules read and the start settle

    std::vector<Sample> samples;
    const auto start = Clock::now();
    const auto take = [&] {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count() / 60;
        samples.push_back({elapsed, statusKibibytes(helper, "VmRSS"), statusKibibytes(extension, "VmRSS"),
                           ticksOf(helper), ticksOf(extension)});
        return elapsed;
    };
    std::printf(
        "minute  connections  processes  helper kB (anonymous) %%core  extension kB (anonymous) %%core  "
        "details kB  load\n");
    {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(server.port());
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::atomic<long> failed{0};
        Steady connections(connectionsPerSecond, [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const char request[] = "GET / HTTP/1.0\r\n\r\n";
            char answer[2048];
            pollfd wait{fd, POLLIN, 0};
            const bool done = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
                              ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0 &&
                              ::poll(&wait, 1, 20'000) > 0 && ::recv(fd, answer, sizeof answer, 0) > 0;
            ::close(fd);
            failed += !done;
        });
        const std::string url = server.url();
        // A start waits for its process, which takes tens of milliseconds on a busy machine: a high rate is
        // shared among several threads.
        const int processThreads = std::max(1, static_cast<int>(std::ceil(processesPerSecond / 5)));
        std::vector<std::unique_ptr<Steady>> processes;
        for (int index = 0; index < processThreads; ++index) {
            processes.push_back(std::make_unique<Steady>(processesPerSecond / processThreads, [&] {
                runProgram("/usr/bin/curl",
                           {"-s", "-o", "/dev/null", "--noproxy", "*", "--max-time", "20", url}, 30);
            }));
        }
        const auto processCount = [&] {
            long count = 0;
            for (const auto& steady : processes) {
                count += steady->count();
            }
            return count;
        };
        for (double elapsed = take(); elapsed < minutes;) {
            std::this_thread::sleep_for(std::chrono::duration<double>(sampleSeconds));
            elapsed = take();
            const auto& last = samples.back();
            const auto& before = samples[samples.size() - 2];
            std::printf("%6.1f  %11ld  %9ld  %9ld (%6ld) %5.1f  %12ld (%6ld) %5.1f  %10ju  %s\n", elapsed,
                        connections.count(), processCount(), last.helper, statusKibibytes(helper, "RssAnon"),
                        share(before, last, &Sample::helperTicks), last.extension,
                        statusKibibytes(extension, "RssAnon"), share(before, last, &Sample::extensionTicks),
                        bytesOf(host->bridge.container(), "traffic-details-v1.json") / 1024,
                        loadAverages().c_str());
            std::fflush(stdout);
        }
        if (failed > 0) {
            std::printf("%ld connections failed\n", failed.load());
        }
    }
    const std::size_t middle = samples.size() / 2;
    if (samples.size() >= 3) {
        std::printf("kB a minute, first half | second half: helper %.1f | %.1f, extension %.1f | %.1f\n",
                    growth(samples[0], samples[middle], &Sample::helper),
                    growth(samples[middle], samples.back(), &Sample::helper),
                    growth(samples[0], samples[middle], &Sample::extension),
                    growth(samples[middle], samples.back(), &Sample::extension));
        std::printf("%% of a core, first half | second half: helper %.2f | %.2f, extension %.2f | %.2f\n",
                    share(samples[0], samples[middle], &Sample::helperTicks),
                    share(samples[middle], samples.back(), &Sample::helperTicks),
                    share(samples[0], samples[middle], &Sample::extensionTicks),
                    share(samples[middle], samples.back(), &Sample::extensionTicks));
    }
    return 0;
}
