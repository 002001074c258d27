// The kernel host at rest: the helper and the extension filtering a network namespace of this program's own,
// with a rule set of a few thousand identifiers published and nothing connecting; with --app, the app runs
// beside them too (on Qt's offscreen platform, where it has no tray and so shows its panel), on a session bus
// of its own. Prints each thread's and each process's processor time over the measured span, as a percentage
// of one core, the machine's load around it, and each process's resident memory at its end (with the part
// that maps the kernel's BPF maps, ring buffers among them). Needs root; run it from a Release build:
//   sudo bench/halvern_kernel_host_rest_bench [seconds] [--app]
#include "bench/kernelhost/FilteringHost.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/LocalServers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

using namespace halvern;
using namespace halvern::testing;
namespace fs = std::filesystem;

namespace {


// Clock ticks of processor time (user and system) from a stat line of /proc, with the thread's name.
std::pair<std::string, long> ticksOf(const fs::path& stat) {
    std::ifstream file(stat);
    std::string line;
    std::getline(file, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
        return {"", 0};
    }
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long user = 0;
    long system = 0;
    for (int index = 3; rest >> field; ++index) {
        if (index == 14) {
            user = std::atol(field.c_str());
        } else if (index == 15) {
            system = std::atol(field.c_str());
            break;
        }
    }
    return {line.substr(open + 1, close - open - 1), user + system};
}

// Ticks of the process as a whole (its ended threads included) and of each of its threads, by thread id.
struct Sample {
    long total = 0;
    std::map<int, std::pair<std::string, long>> threads;
};

Sample sample(pid_t pid) {
    Sample taken;
    const fs::path folder = "/proc/" + std::to_string(pid);
    taken.total = ticksOf(folder / "stat").second;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(folder / "task", error)) {
        taken.threads[std::atoi(task.path().filename().c_str())] = ticksOf(task.path() / "stat");
    }
    return taken;
}

// The 1-minute load average.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string oneMinute;
    file >> oneMinute;
    return oneMinute;
}

// Kibibytes of a field of /proc/<pid>/smaps_rollup, and of the same field summed over the mappings whose name
// holds `name` in /proc/<pid>/smaps.
long rollupKibibytes(pid_t pid, const std::string& field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return 0;
}

long mappedKibibytes(pid_t pid, const std::string& name, const std::string& field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps");
    long total = 0;
    bool inside = false;
    for (std::string line; std::getline(file, line);) {
        const auto colon = line.find(':');
        const bool isField = colon != std::string::npos && line.find(' ') > colon;
        if (!isField) {
            inside = line.find(name) != std::string::npos; // a mapping's heading
        } else if (inside && line.rfind(field + ":", 0) == 0) {
            total += std::atol(line.c_str() + field.size() + 1);
        }
    }
    return total;
}

void reportMemory(const char* name, pid_t pid) {
    const auto megabytes = [](long kibibytes) { return static_cast<double>(kibibytes) / 1024.0; };
    std::printf(
        "  %-12s resident %6.1f MiB (anonymous %.1f, files %.1f; BPF maps %.1f), proportional %.1f MiB\n",
        name, megabytes(rollupKibibytes(pid, "Rss")), megabytes(rollupKibibytes(pid, "Anonymous")),
        megabytes(rollupKibibytes(pid, "Rss") - rollupKibibytes(pid, "Anonymous")),
        megabytes(mappedKibibytes(pid, "anon_inode:bpf-map", "Rss")), megabytes(rollupKibibytes(pid, "Pss")));
}

double percent(long ticks, double seconds) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

double report(const char* name, const Sample& before, const Sample& after, double seconds) {
    const double total = percent(after.total - before.total, seconds);
    std::printf("  %-12s %6.3f %% of a core\n", name, total);
    for (const auto& [tid, thread] : after.threads) {
        const auto earlier = before.threads.find(tid);
        const long used = thread.second - (earlier != before.threads.end() ? earlier->second.second : 0);
        if (used > 0) {
            std::printf("    thread %-7d %-16s %6.3f %%\n", tid, thread.first.c_str(), percent(used, seconds));
        }
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    const bool withApp = argc > 2 && std::string(argv[2]) == "--app";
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
    TrafficBridgeHarness& bridge = host->bridge;
    BackgroundProgram& extension = *host->extension;
    std::unique_ptr<BackgroundProgram> bus;
    std::unique_ptr<BackgroundProgram> application;
    if (withApp) {
        const auto runtime = root.path() / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        const auto socket = runtime / "bus";
        bus = std::make_unique<BackgroundProgram>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()},
            root.path() / "logs" / "bus.log");
        for (int attempt = 0; attempt < 100 && !fs::exists(socket); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        application = std::make_unique<BackgroundProgram>(builtProgram("app/Halvern"), std::vector<std::string>{},
                                                          root.path() / "logs" / "app.log");
        std::this_thread::sleep_for(std::chrono::seconds(10)); // its launch, first queries and panel settle
        if (!application->isRunning()) {
            std::fprintf(stderr, "the app did not keep running:\n%s\n", application->log().c_str());
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the first rules read and the start settle

    const pid_t helper = bridge.helper().pid();
    const auto loadBefore = loadAverage();
    const Sample helperBefore = sample(helper);
    const Sample extensionBefore = sample(extension.pid());
    const Sample applicationBefore = application ? sample(application->pid()) : Sample();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Sample helperAfter = sample(helper);
    const Sample extensionAfter = sample(extension.pid());
    const Sample applicationAfter = application ? sample(application->pid()) : Sample();
    std::printf("the kernel host at rest%s, %.0f s, rules of %zu bytes, load %s before and %s after:\n",
                withApp ? " with the app" : "", seconds, static_cast<std::size_t>(fs::file_size(root.path() / "rules.json")),
                loadBefore.c_str(), loadAverage().c_str());
    const double helperShare = report("helper", helperBefore, helperAfter, seconds);
    const double total = helperShare + report("extension", extensionBefore, extensionAfter, seconds);
    std::printf("  together    %6.3f %% of a core\n", total);
    if (application) {
        const double applicationShare = report("app", applicationBefore, applicationAfter, seconds);
        std::printf("  app+helper  %6.3f %% of a core\n", applicationShare + helperShare);
    }
    std::printf("memory at the end:\n");
    reportMemory("helper", helper);
    reportMemory("extension", extension.pid());
    if (application) {
        reportMemory("app", application->pid());
    }
    return 0;
}
