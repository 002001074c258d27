// halvern-traffic: replays a scenario of flows, byte reports and closings against the content filter's
// control socket and prints the verdicts and the later verdict changes.
//
//   halvern-traffic [--repeat N] SCENARIO.json
//
// Lines: "[seconds] verdict FLOW allow|drop|pause (...)", "[seconds] report FLOW in=N out=N",
// "[seconds] close FLOW in=N out=N", "[seconds] change FLOW resume|update allow|drop". Exit status: 0 when
// the scenario ran, 1 when the filter or a process could not be reached, 64 on a usage error.
#include "platform/codesign/AuditToken.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/netfilter/ControlClient.h"
#include "tools/halvern-traffic/Scenario.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

extern char** environ;

using namespace halvern;
using traffic::Scenario;
using traffic::ScenarioStep;
namespace fs = std::filesystem;

namespace {

// Set by the signal handler and polled by sleepUntil, the round loop and the final return; atomic
// so the handler's write is seen by the replaying thread.
std::atomic<bool> interrupted{false};

// Only sets the flag, so main still returns normally and StartedPrograms stops the children
// instead of the process dying at the signal.
void onSignal(int) {
    interrupted = true;
}

using Clock = std::chrono::steady_clock;

// Writes whole lines from several threads.
class Output {
public:
    explicit Output(Clock::time_point start) : start(start) {}

    // The time is taken before the lock, so two threads can print slightly out of time order; the
    // lock keeps each line whole. At 2.5 s the stamp is "[   2.500] ".
    void line(const std::string& text) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%8.3f] ", seconds);
        std::lock_guard lock(mutex);
        std::cout << stamp << text << std::endl;
    }

private:
    // main passes the same start point that the first round starts from, so stamps line up with
    // the step times.
    const Clock::time_point start;
    std::mutex mutex;
};

// The names of the flows each round opened, for the change lines.
class FlowNames {
public:
    void add(const Uuid& flow, std::string name) {
        std::lock_guard lock(mutex);
        names[flow] = std::move(name);
    }
    // Called from the watcher thread while the replay thread adds; returns a copy so the name
    // outlives the lock.
    std::optional<std::string> find(const Uuid& flow) {
        std::lock_guard lock(mutex);
        const auto found = names.find(flow);
        return found == names.end() ? std::nullopt : std::optional(found->second);
    }

private:
    std::mutex mutex;
    std::unordered_map<Uuid, std::string> names; // behind mutex
};

int usage(const std::string& problem) {
    std::cerr << "halvern-traffic: " << problem << "\nusage: halvern-traffic [--repeat N] SCENARIO.json\n";
    return 64;
}

// Sleeps until the deadline, unless interrupted; false when interrupted.
bool sleepUntil(Clock::time_point deadline) {
    // Waking at least every 50 ms means an interrupt is noticed within that time even during a
    // long wait; a deadline already past returns true at once.
    while (!interrupted) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return true;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    return false;
}

// The child gets stdin and stdout on /dev/null and inherits stderr, so it cannot write into the
// verdict lines; argv[0] is the full path. Returns -1 when posix_spawn fails. The argv pointers
// point into words, which must not change before posix_spawn returns.
pid_t spawn(const fs::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// The programs the scenario started, stopped when the run ends.
struct StartedPrograms {
    // Holds only children spawned here, never pids the scenario names, so the destructor signals
    // nothing else.
    std::vector<pid_t> pids;
    // All children get SIGTERM before any is waited for, so they stop in parallel. This runs on
    // every return from main after started is declared, error returns included.
    ~StartedPrograms() {
        for (const pid_t pid : pids) {
            ::kill(pid, SIGTERM);
        }
        for (const pid_t pid : pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

// With shouldReport and a reportFrequency of 5 this gives the verdict name followed by " (reports,
// frequency 5)".
std::string verdictText(const netfilter::control::VerdictReply& reply) {
    std::string text(netfilter::toText(reply.verdict));
    if (reply.shouldReport) {
        text += " (reports, frequency " + std::to_string(reply.reportFrequency) + ")";
    }
    return text;
}

// One fetch of pending verdict changes; a failed fetch prints nothing. A flow that names never saw
// is printed by its UUID text.
void printChanges(netfilter::control::ControlClient& client, FlowNames& names, Output& out) {
    const auto reply = client.events();
    if (!reply) {
        return;
    }
    for (const auto& change : reply->events) {
        out.line("change " + names.find(change.flow).value_or(change.flow.text()) + " " +
                 std::string(netfilter::toText(change.kind)) + " " + (change.drop ? "drop" : "allow"));
    }
}

} // namespace

int main(int argc, char** argv) {
    codesign::makeProcessNonDumpable(); // before anything else: no process of the same user may attach
    std::optional<std::int64_t> repeat;
    std::optional<std::string> file;
    // One scenario path and --repeat N, in any order; a second path, another option, or --repeat
    // with no count after it is a usage error.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--repeat" && i + 1 < argc) {
            char* end = nullptr;
            const long long value = std::strtoll(argv[++i], &end, 10);
            // The end check refuses trailing text such as "3x"; an empty count gives 0 and fails
            // the lower bound.
            if (*end != '\0' || value < 1 || value > Scenario::largestRepeat) {
                return usage("--repeat takes a count from 1 to 1000000");
            }
            repeat = value;
        } else if (!file && !word.starts_with("--")) {
            file = word;
        } else {
            return usage("unexpected argument " + word);
        }
    }
    if (!file) {
        return usage("no scenario");
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
        std::cerr << "halvern-traffic: cannot read " << *file << "\n";
        return 1;
    }
    // The whole file is read into one string for decodeScenario.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string problem;
    const auto scenario = traffic::decodeScenario(text, &problem);
    if (!scenario) {
        std::cerr << "halvern-traffic: " << *file << ": " << problem << "\n";
        return 64;
    }

    // Installed before any child is spawned, so an interrupt from here on still reaches
    // StartedPrograms' cleanup.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    netfilter::control::ControlClient client;
    // Asks for the filter's state first so that an unreachable filter fails before any program is
    // started.
    if (!client.state()) {
        std::cerr << "halvern-traffic: the content filter does not answer on its control socket\n";
        return 1;
    }

    // Every process's audit token, as the system would give it.
    StartedPrograms started;
    std::map<std::string, std::vector<std::uint8_t>> tokens;
    // Relative program paths resolve against the scenario file's folder, not the working
    // directory.
    const fs::path folder = fs::absolute(*file).parent_path();
    for (const auto& process : scenario->processes) {
        pid_t pid = 0;
        if (process.program) {
            fs::path program = *process.program;
            if (program.is_relative()) {
                program = folder / program;
            }
            pid = spawn(program, process.arguments);
            if (pid < 0) {
                std::cerr << "halvern-traffic: cannot start " << program << "\n";
                return 1;
            }
            started.pids.push_back(pid);
        } else {
            pid = static_cast<pid_t>(*process.pid);
        }
        // Spawned and given pids go through the same lookup; if it fails the run ends with status
        // 1, and children already spawned are still stopped.
        const auto token = codesign::AuditToken::forProcess(pid);
        if (!token) {
            std::cerr << "halvern-traffic: no process " << pid << " for " << process.name << "\n";
            return 1;
        }
        const auto bytes = token->bytes();
        tokens[process.name].assign(bytes.begin(), bytes.end());
        std::cerr << "halvern-traffic: process " << process.name << " is pid " << pid << "\n";
    }

    const auto start = Clock::now();
    Output out(start);
    FlowNames names;
    std::atomic<bool> replaying{true};
    // Polls for changes every 50 ms alongside the replay, sharing client, names and out; names and
    // out take their own locks.
    std::thread watcher([&] {
        while (replaying) {
            printChanges(client, names, out);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    // --repeat overrides the scenario's own repeat count.
    const std::int64_t rounds = repeat.value_or(scenario->repeat);
    auto roundStart = start;
    // Rounds are spaced by the latest step time plus 0.5 s: steps at 0, 1 and 2 start rounds 2.5 s
    // apart.
    double roundLength = 0;
    for (const auto& step : scenario->steps) {
        roundLength = std::max(roundLength, step.at);
    }
    for (std::int64_t round = 0; round < rounds && !interrupted; ++round) {
        // Fresh per round, so each round's flow names map to new random UUIDs.
        std::map<std::string, Uuid> flows;
        for (const auto& step : scenario->steps) {
            // Step times are offsets from the round's start, not from the previous step; an
            // interrupt leaves the round and the outer condition ends the run.
            if (!sleepUntil(roundStart + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(step.at)))) {
                break;
            }
            // With several rounds the names carry the round, e.g. "page#2", so verdicts and
            // changes from different rounds can be told apart.
            const std::string name = rounds > 1 ? step.flow + "#" + std::to_string(round + 1) : step.flow;
            if (step.kind == ScenarioStep::Kind::open) {
                netfilter::control::NewFlowMessage message;
                message.flow = Uuid::random();
                if (step.process) {
                    // When only a process is given, its token also serves as the app token.
                    message.processToken = tokens[*step.process];
                    message.appToken = tokens[step.application.value_or(*step.process)];
                } else if (step.application) {
                    message.appToken = tokens[*step.application];
                }
                message.socket = step.socket;
                message.remoteHostname = step.remoteHostname;
                message.remoteAddress = step.remoteAddress;
                message.remotePort = step.remotePort;
                message.localAddress = step.localAddress;
                message.localPort = step.localPort;
                message.direction = step.direction;
                message.protocol = step.protocol;
                flows[step.flow] = message.flow;
                // The name is registered before newFlow, so a change the watcher reads while the
                // call is under way already has its name.
                names.add(message.flow, name);
                const auto reply = client.newFlow(message);
                out.line("verdict " + name + " " + (reply ? verdictText(*reply) : std::string("none")));
                continue;
            }
            const bool closing = step.kind == ScenarioStep::Kind::close;
            // flows.at finds the flow because decodeScenario refuses a step that uses a flow
            // before it is opened; a false reply is printed as "(no answer)".
            const bool answered = client.report(netfilter::control::ReportMessage{
                flows.at(step.flow),
                closing ? netfilter::ReportEvent::flowClosed : netfilter::ReportEvent::statistics,
                step.bytesIn, step.bytesOut});
            out.line(std::string(closing ? "close " : "report ") + name +
                     " in=" + std::to_string(step.bytesIn) + " out=" + std::to_string(step.bytesOut) +
                     (answered ? "" : " (no answer)"));
        }
        // The next round starts a little after this one's last step.
        roundStart +=
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(roundLength + 0.5));
        // The result is ignored; an interrupt is caught by the loop condition.
        sleepUntil(roundStart);
    }

    // Changes that the last steps brought about.
    sleepUntil(Clock::now() + std::chrono::milliseconds(300));
    replaying = false;
    watcher.join();
    // One last fetch after the join catches changes that arrived after the watcher's last poll.
    printChanges(client, names, out);
    // A signal-stopped run exits with 130.
    return interrupted ? 130 : 0;
}
