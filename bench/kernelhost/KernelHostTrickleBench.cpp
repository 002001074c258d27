// The memory and processor time of the helper and the extension under a steady load: the kernel host
// filtering a network namespace of this program's own (a rule set of a few thousand identifiers), while new
// connections go to a local server at a steady rate, made by short-lived processes (a new one every few
// connections, forked from this program) to thousands of addresses of 127.0.0.0/8, and new processes (curl)
// connect now and then, for a while. Prints, at each sample, the connections and processes so far, the two
// programs' resident memory (its anonymous part, and the extension's peak), their share of a core since the
// last sample, the size of the helper's detail history on disk and the machine's load; then the extension's
// memory at the start, at each whole number of minutes asked for and at the end, and how much each program
// grew a minute, and its mean share of a core, over the first and the second half of the run: a program whose
// cost does not grow with what it holds levels off. Needs root; run it from a Release build:
//   sudo bench/halvern_kernel_host_trickle_bench [minutes] [connections a second] [curl starts a second]
//        [seconds between samples] [--flows-per-process N] [--addresses N] [--connections N]
// --flows-per-process: connections each forked process makes (default 20; 0: this program makes them all);
// --addresses: loopback addresses the connections go to in turn (default 4096); --connections: the run ends
// once this many connections were made, or after the minutes, whichever comes first.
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
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace halvern;
using namespace halvern::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Kibibytes of a field of /proc/<pid>/status ("VmRSS", "VmHWM", "RssAnon").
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

// One HTTP exchange with the server at `target`; whether it was answered. System calls alone: a forked child of
// this threaded program may run it.
bool exchange(const sockaddr_in& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    char answer[2048];
    pollfd wait{fd, POLLIN, 0};
    const bool done = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
                      ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0 && ::poll(&wait, 1, 20'000) > 0 &&
                      ::recv(fd, answer, sizeof answer, 0) > 0;
    ::close(fd);
    return done;
}

// The server's port on the `index`th of `count` loopback addresses (127.0.0.1 on).
sockaddr_in targetOf(std::uint16_t port, long index, long count) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(index % std::max(count, 1L)));
    return target;
}

// Makes `connections` exchanges in a new process, the `first`th address on; the exchanges that failed.
long exchangeInChild(std::uint16_t port, long first, long connections, long addresses) {
    const pid_t child = ::fork();
    if (child == 0) {
        int failed = 0;
        for (long index = 0; index < connections; ++index) {
            failed += !exchange(targetOf(port, first + index, addresses));
        }
        ::_exit(std::min(failed, 255));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return connections;
    }
    return WEXITSTATUS(status);
}

struct Sample {
    double minutes = 0;
    long helper = 0;
    long extension = 0;
    // Clock ticks of processor time used so far.
    long helperTicks = 0;
    long extensionTicks = 0;
    long connections = 0;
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

struct Arguments {
    double minutes = 10;
    double connectionsPerSecond = 94;
    double curlsPerSecond = 1;
    double sampleSeconds = 60;
    long flowsPerProcess = 20;
    long addresses = 4096;
    long connections = 0; // 0: no limit but the minutes
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    double* const positional[] = {&arguments.minutes, &arguments.connectionsPerSecond, &arguments.curlsPerSecond,
                                  &arguments.sampleSeconds};
    std::size_t given = 0;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        long* option = argument == "--flows-per-process" ? &arguments.flowsPerProcess
                       : argument == "--addresses"       ? &arguments.addresses
                       : argument == "--connections"     ? &arguments.connections
                                                         : nullptr;
        if (option != nullptr && index + 1 < argc) {
            *option = std::atol(argv[++index]);
        } else if (option == nullptr && !argument.starts_with("--") && given < std::size(positional)) {
            *positional[given++] = std::atof(argv[index]);
        } else {
            return std::nullopt;
        }
    }
    return arguments;
}

void printExtensionMemory(const char* when, pid_t extension, long connections) {
    std::printf("extension %-28s VmRSS %6ld kB, RssAnon %6ld kB, VmHWM %6ld kB (%ld connections)\n", when,
                statusKibibytes(extension, "VmRSS"), statusKibibytes(extension, "RssAnon"),
                statusKibibytes(extension, "VmHWM"), connections);
}

} // namespace

int main(int argc, char** argv) {
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::fprintf(stderr, "usage: %s [minutes] [connections a second] [curl starts a second] [seconds between "
                             "samples] [--flows-per-process N] [--addresses N] [--connections N]\n",
                     argv[0]);
        return 2;
    }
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
    LocalHttpServer server(1000, false, "0.0.0.0"); // on every address of 127.0.0.0/8
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the first rules read and the start settle
    printExtensionMemory("at rest", extension, 0);

    std::vector<Sample> samples;
    const auto start = Clock::now();
    std::atomic<long> connectionCount{0};
    const auto take = [&] {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count() / 60;
        samples.push_back({elapsed, statusKibibytes(helper, "VmRSS"), statusKibibytes(extension, "VmRSS"),
                           ticksOf(helper), ticksOf(extension), connectionCount.load()});
        return elapsed;
    };
    std::printf(
        "minute  connections  processes  helper kB (anonymous) %%core  extension kB (anonymous, peak) %%core  "
        "details kB  load\n");
    {
        std::atomic<long> failed{0};
        std::atomic<long> nextAddress{0};
        const long perProcess = std::max(arguments->flowsPerProcess, 1L);
        const bool forked = arguments->flowsPerProcess > 0;
        // A batch of connections in a new process takes a few tens of milliseconds: a high rate of them is
        // shared among several threads.
        const double batchesPerSecond = arguments->connectionsPerSecond / static_cast<double>(perProcess);
        const int connectionThreads = forked ? std::max(1, static_cast<int>(std::ceil(batchesPerSecond / 10))) : 1;
        std::vector<std::unique_ptr<Steady>> connections;
        for (int index = 0; index < connectionThreads; ++index) {
            connections.push_back(std::make_unique<Steady>(batchesPerSecond / connectionThreads, [&] {
                const long first = nextAddress.fetch_add(perProcess);
                failed += forked ? exchangeInChild(server.port(), first, perProcess, arguments->addresses)
                                 : !exchange(targetOf(server.port(), first, arguments->addresses));
                connectionCount += perProcess;
            }));
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
        // A start waits for its process, which takes tens of milliseconds on a busy machine: a high rate is
        // shared among several threads.
        std::vector<std::unique_ptr<Steady>> processes;
        if (arguments->curlsPerSecond > 0) {
            const int processThreads = std::max(1, static_cast<int>(std::ceil(arguments->curlsPerSecond / 5)));
            for (int index = 0; index < processThreads; ++index) {
                processes.push_back(std::make_unique<Steady>(arguments->curlsPerSecond / processThreads, [&] {
                    runProgram("/usr/bin/curl",
                               {"-s", "-o", "/dev/null", "--noproxy", "*", "--max-time", "20", url}, 30);
                }));
            }
        }
        const auto processCount = [&] {
            long count = forked ? connectionCount / perProcess : 0;
            for (const auto& steady : processes) {
                count += steady->count();
            }
            return count;
        };
        double nextMilestone = 1;
        for (double elapsed = take(); elapsed < arguments->minutes &&
                                      (arguments->connections <= 0 || connectionCount < arguments->connections);) {
            // Short sleeps: a run that ends at a number of connections ends close to it.
            const auto wake = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(arguments->sampleSeconds));
            while (Clock::now() < wake &&
                   (arguments->connections <= 0 || connectionCount < arguments->connections)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            elapsed = take();
            const auto& last = samples.back();
            const auto& before = samples[samples.size() - 2];
            std::printf("%6.1f  %11ld  %9ld  %9ld (%6ld) %5.1f  %12ld (%6ld, %6ld) %5.1f  %10ju  %s\n", elapsed,
                        last.connections, processCount(), last.helper, statusKibibytes(helper, "RssAnon"),
                        share(before, last, &Sample::helperTicks), last.extension,
                        statusKibibytes(extension, "RssAnon"), statusKibibytes(extension, "VmHWM"),
                        share(before, last, &Sample::extensionTicks),
                        bytesOf(host->bridge.container(), "traffic-details-v1.json") / 1024,
                        loadAverages().c_str());
            std::fflush(stdout);
            if (elapsed >= nextMilestone) {
                printExtensionMemory(("after " + std::to_string(static_cast<int>(nextMilestone)) + " min").c_str(),
                                     extension, last.connections);
                nextMilestone = std::floor(elapsed) + 1;
            }
        }
        connections.clear();
        processes.clear();
        if (failed > 0) {
            std::printf("%ld connections failed\n", failed.load());
        }
    }
    printExtensionMemory("at the end", extension, connectionCount);
    std::this_thread::sleep_for(std::chrono::seconds(5)); // the last flows end
    printExtensionMemory("at rest after the load", extension, connectionCount);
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
