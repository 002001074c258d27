// What a storm of program starts by one user costs the kernel host, and another user's new connections beside
// it: the helper and the extension filtering a network namespace of this program's own (a rule set of a few
// thousand identifiers, and the storm's program blocked by its path), while nobody starts, as fast as asked,
//   - a program the host has seen send (it sent once, and was refused: the host now expects its starts),
//   - the same code in another file, never seen sending,
//   - /usr/bin/true,
// with windows at rest between, in turn, so that the machine's load weighs on each alike. Meanwhile this program
// (root, another user) makes a new connection to a local server every 50 ms and times it to its answer. Prints,
// per kind of window, the starts made a second, the extension's and the helper's processor time as a percentage
// of one core, and the connections' median and 90th percentile. Needs root; run it from a Release build:
//   sudo bench/halvern_kernel_host_start_storm_bench [starts a second] [seconds a window] [rounds]
#include "bench/kernelhost/FilteringHost.h"
#include "bench/kernelhost/ProcessorTime.h"
#include "bench/kernelhost/TinyProgram.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "tests/end-to-end/support/Programs.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/LocalServers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <initializer_list>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace halvern;
using namespace halvern::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr uid_t nobody = 65534;

// Writes a program that needs no loader or library (an ELF file of one loaded segment), so that starting it costs
// the machine little beyond the exec: without arguments it exits at once; with one it sends a datagram of one byte
// to 127.0.0.1:`port` and exits with what sendto answered (1 when sent).
fs::path writeTinySender(const fs::path& path, std::uint16_t port) {
    std::vector<std::uint8_t> code = {
        0x48, 0x8b, 0x04, 0x24,                   // mov rax, [rsp]          ; argc
        0x48, 0x83, 0xf8, 0x01,                   // cmp rax, 1
        0x7e, 0x3c,                               // jle quietly
        0xbf, 0x02, 0x00, 0x00, 0x00,             // mov edi, AF_INET
        0xbe, 0x02, 0x00, 0x00, 0x00,             // mov esi, SOCK_DGRAM
        0x31, 0xd2,                               // xor edx, edx
        0xb8, 0x29, 0x00, 0x00, 0x00,             // mov eax, socket
        0x0f, 0x05,                               // syscall
        0x89, 0xc7,                               // mov edi, eax
        0x48, 0x8d, 0x35, 0x29, 0x00, 0x00, 0x00, // lea rsi, [rip + address]
        0xba, 0x01, 0x00, 0x00, 0x00,             // mov edx, 1
        0x45, 0x31, 0xd2,                         // xor r10d, r10d
        0x4c, 0x8d, 0x05, 0x1a, 0x00, 0x00, 0x00, // lea r8, [rip + address]
        0x41, 0xb9, 0x10, 0x00, 0x00, 0x00,       // mov r9d, 16
        0xb8, 0x2c, 0x00, 0x00, 0x00,             // mov eax, sendto
        0x0f, 0x05,                               // syscall
        0x89, 0xc7,                               // mov edi, eax
        0xeb, 0x02,                               // jmp leave
        0x31, 0xff,                               // quietly: xor edi, edi
        0xb8, 0x3c, 0x00, 0x00, 0x00,             // leave: mov eax, exit
        0x0f, 0x05,                               // syscall
        // address: a sockaddr_in of 127.0.0.1:port
        0x02, 0x00, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff), 127, 0, 0, 1,
        0, 0, 0, 0, 0, 0, 0, 0};
    writeTinyProgram(path, code);
    return path;
}

// Runs `arguments` (a program and its arguments) as nobody; its exit status, and what it printed when `output`.
int runAsNobody(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The storm itself, run as nobody: starts `program` at a steady rate from several threads for `seconds`, and
// prints how many starts it made.
int storm(const char* program, double perSecond, double seconds) {
    constexpr int threads = 32; // a start takes milliseconds on a busy machine
    std::atomic<long> started{0};
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int index = 0; index < threads; ++index) {
        workers.emplace_back([&] {
            const auto spacing = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(threads / perSecond));
            std::string name = program;
            char* argv[] = {name.data(), nullptr};
            // Behind, it starts the next at once; it never makes up for starts it could not make in time.
            for (auto next = Clock::now(); Clock::now() < end; next = std::max(next + spacing, Clock::now())) {
                pid_t child = -1;
                if (::posix_spawn(&child, name.c_str(), nullptr, nullptr, argv, environ) == 0) {
                    ::waitpid(child, nullptr, 0);
                    ++started;
                }
                std::this_thread::sleep_until(next + spacing);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::printf("%ld\n", started.load());
    return 0;
}

// New connections to the server, one every 50 ms while it lives, each timed from its connect to the first byte
// of the answer (milliseconds).
class ConnectionProbe {
public:
    explicit ConnectionProbe(std::uint16_t port) {
        thread = std::thread([this, port] {
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(port);
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (auto next = Clock::now(); !stopping; next += std::chrono::milliseconds(50)) {
                const auto start = Clock::now();
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const char request[] = "GET / HTTP/1.0\r\n\r\n";
                char answer[64];
                pollfd wait{fd, POLLIN, 0};
                const bool done = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
                                  ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0 &&
                                  ::poll(&wait, 1, 20'000) > 0 && ::recv(fd, answer, sizeof answer, 0) > 0;
                ::close(fd);
                if (done) {
                    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                } else {
                    ++failed;
                }
                std::this_thread::sleep_until(next + std::chrono::milliseconds(50));
            }
        });
    }
    // The times taken, once stopped.
    std::vector<double> finish() {
        stopping = true;
        thread.join();
        return times;
    }
    int failures() const { return failed; }

private:
    std::atomic<bool> stopping{false};
    std::vector<double> times; // the probe's thread's until finish()
    std::atomic<int> failed{0};
    std::thread thread;
};

struct Window {
    double starts = 0;
    double extension = 0;
    double helper = 0;
};

struct Condition {
    std::string name;
    fs::path program; // empty: at rest
    std::vector<Window> windows;
    std::vector<double> connects;
    int failedConnects = 0;
};

double at(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--storm") {
        return storm(argv[2], std::atof(argv[3]), std::atof(argv[4]));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double perSecond = argc > 1 ? std::atof(argv[1]) : 2000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    ::setenv("HALVERN_BUILD_DIR", HALVERN_BUILD_FOLDER, 0); // where the programs it runs are
    if (!enterPrivateNetworkNamespace()) {
        std::fprintf(stderr, "needs root (it makes a network namespace)\n");
        return 1;
    }
    TemporaryRoot root;
    const auto programs = root.path() / "programs";
    fs::create_directories(programs);
    for (const auto& folder : {root.path(), programs}) {
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    LocalUdpServer sink;
    LocalHttpServer server(100);
    const auto seen = writeTinySender(programs / "seen-sending", sink.port());
    const auto unseen = writeTinySender(programs / "never-sending", sink.port());
    const auto host = FilteringHost::start(root, {"path." + seen.string()});
    if (!host) {
        return 1;
    }
    BackgroundProgram& extension = *host->extension;
    const pid_t helper = host->bridge.helper().pid();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the first rules read and the start settle
    // Once it has sent, the host expects the program's starts; blocked, its datagram is refused.
    const int sent = runAsNobody({seen.string(), "send"});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("the program seen sending exited with %d; its datagrams arrived: %d\n", sent, sink.received());

    const auto self = fs::read_symlink("/proc/self/exe").string();
    std::vector<Condition> conditions = {{"at rest", {}, {}, {}, 0},
                                         {"the program seen sending", seen, {}, {}, 0},
                                         {"the same code never seen sending", unseen, {}, {}, 0},
                                         {"/usr/bin/true", "/usr/bin/true", {}, {}, 0}};
    for (int round = 0; round < rounds; ++round) {
        for (auto& condition : conditions) {
            const long extensionBefore = ticksOf(extension.pid());
            const long helperBefore = ticksOf(helper);
            ConnectionProbe probe(server.port());
            const auto start = Clock::now();
            std::string made = "0";
            if (condition.program.empty()) {
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            } else {
                runAsNobody({self, "--storm", condition.program.string(), std::to_string(perSecond),
                             std::to_string(seconds)},
                            &made);
            }
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const auto times = probe.finish();
            condition.connects.insert(condition.connects.end(), times.begin(), times.end());
            condition.failedConnects += probe.failures();
            condition.windows.push_back({std::atof(made.c_str()) / elapsed,
                                         percentOfACore(ticksOf(extension.pid()) - extensionBefore, elapsed),
                                         percentOfACore(ticksOf(helper) - helperBefore, elapsed)});
        }
    }
    std::printf("starts by nobody, %d rounds of %.0f s windows, %.0f asked a second, load %s:\n", rounds, seconds,
                perSecond, loadAverages().c_str());
    for (const auto& condition : conditions) {
        std::vector<double> starts;
        std::vector<double> extensionShares;
        std::vector<double> helperShares;
        for (const auto& window : condition.windows) {
            starts.push_back(window.starts);
            extensionShares.push_back(window.extension);
            helperShares.push_back(window.helper);
        }
        std::printf("  %-34s %6.0f starts/s | extension %6.2f %% of a core (%.2f-%.2f) | helper %5.2f %% | "
                    "root's connects median %.2f ms, p90 %.2f ms (%zu, %d failed)\n",
                    condition.name.c_str(), at(starts, 0.5), at(extensionShares, 0.5), at(extensionShares, 0),
                    at(extensionShares, 1), at(helperShares, 0.5), at(condition.connects, 0.5),
                    at(condition.connects, 0.9), condition.connects.size(), condition.failedConnects);
    }
    // What the extension says of its work as its filter is turned off, and as it stops.
    netfilter::FilterConfiguration off;
    off.filterDataProviderBundleIdentifier = "com.tovesmark.halvern.Proxy";
    off.localizedDescription = "Halvern Traffic Control";
    off.enabled = false;
    netfilter::saveFilterConfiguration(off);
    readFileOnceItHolds(root.path() / "logs" / "extension.log", "content filter stopped");
    extension.stop();
    std::istringstream log(extension.log());
    for (std::string line; std::getline(log, line);) {
        if (line.find("stopped") != std::string::npos) {
            std::printf("%s\n", line.c_str());
        }
    }
    return 0;
}
