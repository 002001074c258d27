// Figures of the kernel host, measured between two private network namespaces: this process's (the
// client's, where the host filters) and a server's, joined by a veth pair; this process's resolver asks a DNS
// server in the server's namespace (a mount namespace of the program's own holds its resolver files). Nothing
// touches the machine's own network. Needs root.
#include "platform/netfilter/FilterHost.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/KernelHost.h"
#include "platform/netfilter/kernel/ProcessIndex.h"
#include "platform/netfilter/kernel/SocketDiagnostics.h"
#include "platform/netfilter/kernel/SocketCensus.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <tuple>
#include <sys/stat.h>
#include <sys/mount.h>
#include <netdb.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <spawn.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace halvern;
using namespace halvern::netfilter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* serverAddress = "10.77.0.2";
// Connects go out from several addresses of this namespace, each with the whole port range, so that tens of
// thousands of them a second never run out of local ports.
constexpr int clientAddressCount = 8;
constexpr const char* localPortRange = "1024 65535";

std::string clientAddress(int index) {
    return "10.77.0." + std::to_string(index == 0 ? 1 : 10 + index);
}
constexpr std::uint16_t acceptPort = 9000; // accepts and closes
constexpr std::uint16_t sinkPort = 9001;   // reads everything sent

// Lets every flow through with reports, as the firewall's provider does for an allowed application; the
// figures are the host's own cost.
class AllowingProvider : public FilterDataProvider {
public:
    void startFilter(ErrorCompletion completion) override {
        FilterSettings settings;
        settings.defaultAction = FilterAction::filterData;
        applySettings(settings, std::move(completion));
    }
    void stopFilter(StopReason, std::function<void()> completion) override { completion(); }
    NewFlowVerdict handleNewFlow(const FlowRef&) override {
        NewFlowVerdict verdict = NewFlowVerdict::allowVerdict();
        verdict.setShouldReport(true);
        verdict.setStatisticsReportFrequency(ReportFrequency::medium);
        return verdict;
    }
};

// As the firewall's provider with a rule in force that blocks an unrelated program: a flow whose process is
// known passes, one nobody is known to have sent is refused.
class RuleInForceProvider : public AllowingProvider {
public:
    NewFlowVerdict handleNewFlow(const FlowRef& flow) override {
        NewFlowVerdict verdict =
            flow->sourceProcessAuditToken ? NewFlowVerdict::allowVerdict() : NewFlowVerdict::dropVerdict();
        verdict.setShouldReport(true);
        verdict.setStatisticsReportFrequency(ReportFrequency::medium);
        return verdict;
    }
};

// Lets every flow through with reports, and counts what reaches the history of the connections to the sink:
// the flows filed, the flows closed, and the bytes their closing reports carry.
class CountingProvider : public AllowingProvider {
public:
    NewFlowVerdict handleNewFlow(const FlowRef& flow) override {
        if (toSink(flow)) {
            std::lock_guard lock(mutex);
            ++filed;
        }
        return AllowingProvider::handleNewFlow(flow);
    }
    void handleReport(const Report& report) override {
        if (report.event != ReportEvent::flowClosed || !toSink(report.flow)) {
            return;
        }
        std::lock_guard lock(mutex);
        ++closed;
        bytesOut += report.bytesOutboundCount;
        withData += report.bytesOutboundCount >= minimumOut;
    }
    struct Counts {
        std::uint64_t filed = 0;
        std::uint64_t closed = 0;
        std::uint64_t withData = 0; // closed with at least the payload and its packet's headers counted out
        std::int64_t bytesOut = 0;
    };
    Counts counts() {
        std::lock_guard lock(mutex);
        return {filed, closed, withData, bytesOut};
    }
    std::int64_t minimumOut = 0;

private:
    static bool toSink(const FlowRef& flow);
    std::mutex mutex;
    std::uint64_t filed = 0;
    std::uint64_t closed = 0;
    std::uint64_t withData = 0;
    std::int64_t bytesOut = 0;
};

constexpr const char* lookupName = "lookup.bench";

void run(const std::vector<std::string>& arguments) {
    if (kernel::runCommand(arguments) != 0) {
        std::string line;
        for (const auto& argument : arguments) {
            line += argument + " ";
        }
        std::fprintf(stderr, "failed: %s\n", line.c_str());
        std::exit(1);
    }
}

void loopbackUp() {
    run({"/usr/sbin/ip", "link", "set", "lo", "up"});
}

sockaddr_in addressOf(const char* text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

int listenOn(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto address = addressOf(serverAddress, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("server");
        std::exit(1);
    }
    return fd;
}

// A DNS server on the server's address: every A question is answered with that address, every AAAA question
// with no address (the server has none), as an IPv4-only site's server answers.
void answerQuestions() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const auto address = addressOf(serverAddress, 53);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("dns server");
        std::exit(1);
    }
    std::uint8_t query[512];
    while (true) {
        sockaddr_in asker{};
        socklen_t length = sizeof asker;
        const ssize_t n = ::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&asker), &length);
        std::size_t end = 12;
        while (n > 12 && end < static_cast<std::size_t>(n) && query[end] != 0) {
            end += query[end] + 1u;
        }
        end += 5;
        if (n < 12 || end > static_cast<std::size_t>(n)) {
            continue;
        }
        const bool a = query[end - 4] == 0 && query[end - 3] == 1;
        std::vector<std::uint8_t> answer(query, query + end);
        answer[2] = 0x81;
        answer[3] = 0x80;
        answer[7] = a ? 1 : 0;
        answer[10] = answer[11] = 0;
        if (a) {
            answer.insert(answer.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.sin_addr);
            answer.insert(answer.end(), bytes, bytes + 4);
        }
        ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&asker), length);
    }
}

// This program and what it starts resolve names through the server's DNS server: its resolver files are
// replaced in a mount namespace of its own.
void useServersResolver() {
    char folder[] = "/tmp/halvern-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("resolver");
        std::exit(1);
    }
    const std::string resolver = std::string(folder) + "/resolv.conf";
    const std::string switches = std::string(folder) + "/nsswitch.conf";
    std::FILE* file = std::fopen(resolver.c_str(), "w");
    std::fprintf(file, "nameserver %s\n", serverAddress);
    std::fclose(file);
    file = std::fopen(switches.c_str(), "w");
    std::fputs("hosts: files dns\n", file);
    std::fclose(file);
    ::chmod(folder, 0755);
    if (::mount(resolver.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(switches.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        std::perror("resolver files");
        std::exit(1);
    }
    // The mounts keep the files; the machine's /tmp keeps nothing of this run.
    ::unlink(resolver.c_str());
    ::unlink(switches.c_str());
    ::rmdir(folder);
}

// The server's namespace: made by a child process, joined to ours by a veth pair.
pid_t startServer() {
    int ready[2];
    int configured[2];
    if (::pipe(ready) != 0 || ::pipe(configured) != 0) {
        std::exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::unshare(CLONE_NEWNET);
        char byte = 1;
        [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
        n = ::read(configured[0], &byte, 1);
        loopbackUp();
        run({"/usr/sbin/ip", "address", "add", std::string(serverAddress) + "/24", "dev", "hvb1"});
        run({"/usr/sbin/ip", "link", "set", "hvb1", "up"});
        const int acceptor = listenOn(acceptPort);
        const int sink = listenOn(sinkPort);
        std::thread(answerQuestions).detach();
        std::thread([acceptor] {
            while (true) {
                const int connection = ::accept(acceptor, nullptr, nullptr);
                if (connection >= 0) {
                    ::close(connection);
                }
            }
        }).detach();
        std::vector<char> buffer(1 << 20);
        while (true) {
            const int connection = ::accept(sink, nullptr, nullptr);
            while (::read(connection, buffer.data(), buffer.size()) > 0) {
            }
            ::close(connection);
        }
    }
    char byte = 0;
    [[maybe_unused]] auto n = ::read(ready[0], &byte, 1);
    run({"/usr/sbin/ip", "link", "add", "hvb0", "type", "veth", "peer", "name", "hvb1", "netns",
         std::to_string(child)});
    for (int index = 0; index < clientAddressCount; ++index) {
        run({"/usr/sbin/ip", "address", "add", clientAddress(index) + "/24", "dev", "hvb0"});
    }
    run({"/usr/sbin/ip", "link", "set", "hvb0", "up"});
    n = ::write(configured[1], &byte, 1);
    // Wait until the server answers.
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const auto address = addressOf(serverAddress, acceptPort);
        const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up) {
            return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "the server does not answer\n");
    std::exit(1);
}

// The namespace's own setting: the machine's range stays as it is.
void widenLocalPorts() {
    const int fd = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, localPortRange, std::strlen(localPortRange)) < 0) {
        std::perror("ip_local_port_range");
    }
    ::close(fd);
}

// Failed connects by their error, since the last report.
std::mutex failureMutex;
std::map<int, int> connectFailures; // behind failureMutex

void noteFailure(int error) {
    std::lock_guard lock(failureMutex);
    ++connectFailures[error];
}

// A TCP socket bound to the next of the client's addresses, its port to be chosen at its connect; -1 (the
// failure noted) when it cannot be bound.
int clientSocket() {
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid())};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const auto local = addressOf(clientAddress(static_cast<int>(next++ % clientAddressCount)).c_str(), 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        noteFailure(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Microseconds one connect to the accepting server takes; -1 when it fails. Each connect goes out from the
// next of the client's addresses, its port chosen for the whole address pair; the socket is closed with a
// reset, so that tens of thousands of connections do not leave their ports in TIME_WAIT.
double connectOnce() {
    const int fd = clientSocket();
    if (fd < 0) {
        return -1;
    }
    const auto address = addressOf(serverAddress, acceptPort);
    const auto start = Clock::now();
    // Given up after three seconds: a first packet lost in a full queue waits a second for its resend.
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = ETIMEDOUT;
        socklen_t length = sizeof error;
        if (::poll(&wait, 1, 3000) > 0) {
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
        errno = error;
        result = error == 0 ? 0 : -1;
    }
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (result != 0) {
        noteFailure(errno);
    }
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return result == 0 ? elapsed : -1;
}

std::string selfPath;

// Microseconds a run of the program took, from its start to its end; -1 when it failed.
double timedRun(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child) {
        return -1;
    }
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// A new program's first connect by name: it resolves the name (both kinds of address, as most programs ask)
// and connects to the first address.
int connectByName() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(lookupName, std::to_string(acceptPort).c_str(), &hints, &found) != 0 || found == nullptr) {
        return 1;
    }
    const int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
    const bool connected = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    ::close(fd);
    return connected ? 0 : 1;
}

// Times of runs of each command, sorted; failed runs left out and counted.
struct Runs {
    std::vector<double> getent;
    std::vector<double> byName;
    int failed = 0;

    void add(const Runs& more) {
        for (auto [times, added] : {std::pair{&getent, &more.getent}, std::pair{&byName, &more.byName}}) {
            times->insert(times->end(), added->begin(), added->end());
            std::sort(times->begin(), times->end());
        }
        failed += more.failed;
    }
};

Runs lookups(int count) {
    Runs runs;
    for (int i = 0; i < count; ++i) {
        for (auto* times : {&runs.getent, &runs.byName}) {
            const double time = times == &runs.getent ? timedRun({"/usr/bin/getent", "ahosts", lookupName})
                                                      : timedRun({selfPath, "--connect-by-name"});
            if (time < 0) {
                ++runs.failed;
            } else {
                times->push_back(time);
            }
        }
    }
    std::sort(runs.getent.begin(), runs.getent.end());
    std::sort(runs.byName.begin(), runs.byName.end());
    return runs;
}

// Payload of each connection of the storm.
constexpr std::size_t stormPayload = 100;

// One short connection of a storm: to the sink, `stormPayload` bytes sent, closed with a reset at once (so that
// tens of thousands of them leave no ports in TIME_WAIT). False when it did not connect or send.
bool connectSendAndClose() {
    const int fd = clientSocket();
    if (fd < 0) {
        return false;
    }
    const auto address = addressOf(serverAddress, sinkPort);
    const char payload[stormPayload] = {};
    const bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd, payload, sizeof payload, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof payload);
    if (!sent) {
        noteFailure(errno);
    }
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return sent;
}

// Microseconds the connect of a new process took: this program started again (spawned, so that the host
// in this process does not share its memory with it), connecting once.
double connectFromNewProcess() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    char argument[] = "--connect-once";
    char* argv[] = {selfPath.data(), argument, nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, selfPath.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    char text[64] = {};
    [[maybe_unused]] auto n = ::read(pipeFds[0], text, sizeof text - 1);
    ::close(pipeFds[0]);
    if (spawned == 0) {
        ::waitpid(child, nullptr, 0);
    }
    // The child prints its time, or its error negated.
    const double result = spawned == 0 && text[0] != 0 ? std::atof(text) : -EAGAIN;
    if (result < 0) {
        noteFailure(static_cast<int>(-result));
    }
    return result < 0 ? -1 : result;
}

// Connect times of a process that has connected before (this one) or of a new process each time.
std::vector<double> connectTimes(int count, bool newProcess) {
    std::vector<double> times;
    connectOnce();
    for (int i = 0; i < count; ++i) {
        times.push_back(newProcess ? connectFromNewProcess() : connectOnce());
    }
    std::erase_if(times, [](double t) { return t < 0; });
    std::sort(times.begin(), times.end());
    return times;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return -1;
    }
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

int processCount() {
    int count = 0;
    DIR* folder = ::opendir("/proc");
    while (const dirent* entry = ::readdir(folder)) {
        count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
    }
    ::closedir(folder);
    return count;
}

// Idle processes, each holding a few sockets as ordinary programs do, until the machine runs `target`.
std::vector<pid_t> fillProcesses(int target, std::vector<pid_t> sleepers) {
    while (processCount() < target) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int i = 0; i < 4; ++i) {
                ::socket(AF_INET, SOCK_STREAM, 0);
            }
            ::pause();
            ::_exit(0);
        }
        sleepers.push_back(child);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sleepers;
}

// Megabytes a second of one long transfer to the sink.
double throughput(std::size_t bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = addressOf(serverAddress, sinkPort);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    std::vector<char> buffer(1 << 20, 'x');
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < bytes;) {
        const ssize_t n = ::write(fd, buffer.data(), std::min(buffer.size(), bytes - sent));
        if (n <= 0) {
            return -1;
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char byte;
    [[maybe_unused]] auto n = ::read(fd, &byte, 1); // the sink closes once it has read everything
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return static_cast<double>(bytes) / seconds / 1e6;
}

// New connections a second from several threads at once, and how many failed.
std::pair<double, int> connectionRate(int threads, int perThread) {
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                if (connectOnce() < 0) {
                    ++failures;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {threads * perThread / seconds, failures.load()};
}

// Processes of nobody sending one datagram from a new socket each to the server's closed ports, as fast as
// they can, until stopped; each counts what it sent in a shared page.
struct Flooders {
    std::vector<pid_t> pids;
    std::atomic<std::uint64_t>* counts = nullptr;
    Clock::time_point start;
};

Flooders flood(int processes) {
    Flooders flooders;
    flooders.counts = static_cast<std::atomic<std::uint64_t>*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    flooders.start = Clock::now();
    for (int process = 0; process < processes; ++process) {
        new (&flooders.counts[process]) std::atomic<std::uint64_t>(0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(1);
            }
            std::uint16_t port = 20000;
            const char byte = 'x';
            while (true) {
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                const auto address = addressOf(serverAddress, port);
                ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
                ::close(fd);
                port = port == 29999 ? 20000 : static_cast<std::uint16_t>(port + 1);
                ++flooders.counts[process];
            }
        }
        flooders.pids.push_back(child);
    }
    return flooders;
}

// Stops the flood; the datagrams a second it sent.
double stopFlood(const Flooders& flooders) {
    for (const pid_t pid : flooders.pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::uint64_t sent = 0;
    for (std::size_t process = 0; process < flooders.pids.size(); ++process) {
        sent += flooders.counts[process];
    }
    ::munmap(flooders.counts, 4096);
    return static_cast<double>(sent) / std::chrono::duration<double>(Clock::now() - flooders.start).count();
}

// Processes in the server's namespace sending one datagram from a new socket each to a UDP port of this
// namespace that a socket of this process's holds, as fast as they can, until stopped: new inbound flows from
// outside.
struct InboundFlood {
    Flooders flooders;
    int victim = -1;
};

constexpr std::uint16_t floodPort = 9100;

InboundFlood floodFromOutside(pid_t server, int processes) {
    InboundFlood flood;
    flood.victim = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 1 << 20;
    ::setsockopt(flood.victim, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const auto local = addressOf(clientAddress(0).c_str(), floodPort);
    ::bind(flood.victim, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    const int serverNamespace = ::open(("/proc/" + std::to_string(server) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    flood.flooders.counts = static_cast<std::atomic<std::uint64_t>*>(::mmap(
        nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    flood.flooders.start = Clock::now();
    for (int process = 0; process < processes; ++process) {
        new (&flood.flooders.counts[process]) std::atomic<std::uint64_t>(0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::setns(serverNamespace, CLONE_NEWNET) != 0) {
                ::_exit(1);
            }
            const auto target = addressOf(clientAddress(0).c_str(), floodPort);
            const char byte = 'x';
            while (true) {
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
                ::close(fd);
                ++flood.flooders.counts[process];
            }
        }
        flood.flooders.pids.push_back(child);
    }
    ::close(serverNamespace);
    return flood;
}

// Datagrams that reached the victim's socket since the last call.
std::uint64_t drained(int victim) {
    std::uint64_t count = 0;
    char byte;
    while (::recv(victim, &byte, 1, MSG_DONTWAIT) >= 0) {
        ++count;
    }
    return count;
}

// Round trips of one datagram each from a new socket in the server's namespace to a UDP port of this namespace
// whose socket echoes it (a new inbound datagram flow each), in microseconds; with `shared`, sleep holds the socket
// too (left open in it across its exec), so that two programs hold it.
std::vector<double> inboundTimes(pid_t server, int count, bool shared, const std::atomic<bool>* steady = nullptr) {
    constexpr std::uint16_t echoPort = 9200;
    const int echo = ::socket(AF_INET, SOCK_DGRAM, 0); // not closed on exec: sleep may hold it
    const auto local = addressOf(clientAddress(0).c_str(), echoPort);
    const int one = 1;
    ::setsockopt(echo, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(echo, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    pid_t holder = 0;
    if (shared) {
        holder = ::fork();
        if (holder == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl("/usr/bin/sleep", "sleep", "600", nullptr);
            ::_exit(1);
        }
        // Until it runs sleep.
        while (std::filesystem::read_symlink("/proc/" + std::to_string(holder) + "/exe") != "/usr/bin/sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<bool> stopping{false};
    std::thread echoing([&] {
        char buffer[64];
        while (!stopping) {
            pollfd wait{echo, POLLIN, 0};
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (::poll(&wait, 1, 100) > 0) {
                const ssize_t n = ::recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0) {
                    ::sendto(echo, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
        }
    });
    int results[2];
    [[maybe_unused]] const int piped = ::pipe(results);
    const pid_t sender = ::fork();
    if (sender == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int serverNamespace = ::open(("/proc/" + std::to_string(server) + "/ns/net").c_str(), O_RDONLY);
        if (::setns(serverNamespace, CLONE_NEWNET) != 0) {
            ::_exit(1);
        }
        const auto target = addressOf(clientAddress(0).c_str(), echoPort);
        // `steady`: one flow, a datagram a second.
        const int kept = steady != nullptr ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
        for (int i = 0; i < count; ++i) {
            if (kept >= 0) {
                ::sendto(kept, "x", 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
                ::sleep(1);
                continue;
            }
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const auto start = Clock::now();
            ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
            pollfd wait{fd, POLLIN, 0};
            char byte;
            double elapsed = -1;
            if (::poll(&wait, 1, 2000) > 0 && ::recv(fd, &byte, 1, 0) > 0) {
                elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            }
            [[maybe_unused]] const auto written = ::write(results[1], &elapsed, sizeof elapsed);
            ::close(fd);
        }
        ::_exit(0);
    }
    ::close(results[1]);
    std::vector<double> times;
    double elapsed = 0;
    while (::read(results[0], &elapsed, sizeof elapsed) == sizeof elapsed) {
        if (elapsed >= 0) {
            times.push_back(elapsed);
        }
    }
    ::close(results[0]);
    ::waitpid(sender, nullptr, 0);
    stopping = true;
    echoing.join();
    if (holder != 0) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
    ::close(echo);
    std::sort(times.begin(), times.end());
    return times;
}

struct Latencies {
    std::vector<double> known;
    std::vector<double> fresh;
};

Latencies measureLatencies(int count) {
    return {connectTimes(count, false), connectTimes(count, true)};
}

// Seconds of processor time this process (the host's threads) and its children (the rule tools) used.
std::pair<double, double> processorSeconds() {
    const auto seconds = [](int who) {
        rusage usage{};
        ::getrusage(who, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    return {seconds(RUSAGE_SELF), seconds(RUSAGE_CHILDREN)};
}

// Failed connects since the last call, by their error, for the report.
std::string failures() {
    std::lock_guard lock(failureMutex);
    std::string text;
    for (const auto& [error, count] : std::exchange(connectFailures, {})) {
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " failed with " + std::strerror(error);
    }
    return text.empty() ? "no connect failed" : text;
}

void printAdded(const char* label, const std::vector<double>& without, const std::vector<double>& with) {
    std::printf("  %-22s without: median %7.1f us p90 %7.1f us | with: median %7.1f us p90 %7.1f us | added: "
                "median %7.1f us p90 %7.1f us\n",
                label, percentile(without, 0.5), percentile(without, 0.9), percentile(with, 0.5),
                percentile(with, 0.9), percentile(with, 0.5) - percentile(without, 0.5),
                percentile(with, 0.9) - percentile(without, 0.9));
}

// The machine's load averages over 1, 5 and 15 minutes, as uptime prints them.
std::string loadAverages() {
    char text[64] = {};
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        [[maybe_unused]] auto read = std::fgets(text, sizeof text, file);
        std::fclose(file);
    }
    std::string_view line(text);
    std::size_t end = 0;
    for (int field = 0; field < 3 && end != std::string_view::npos; ++field) {
        end = line.find(' ', end + 1);
    }
    return std::string(line.substr(0, end));
}

// A just-started program's first connect, with and without the filter in turn, at rest and after `churn` (20,000)
// new processes have each connected once through the filter (so that every table kept per process has grown).
void firstConnects(const std::function<void(bool)>& filter, int perRound, int churn) {
    constexpr int rounds = 5;
    for (const bool churned : {false, true}) {
        if (churned && churn == 0) {
            break;
        }
        if (churned) {
            filter(true);
            int failed = 0;
            for (int i = 0; i < churn; ++i) {
                failed += connectFromNewProcess() < 0;
            }
            filter(false);
            std::printf("  (%d new processes connected through the filter, %d failed)\n", churn, failed);
        }
        std::vector<double> without;
        std::vector<double> with;
        for (int round = 0; round < rounds; ++round) {
            for (auto* times : {&without, &with}) {
                filter(times == &with);
                // The host has just started: a connect first lets its thread settle, as it is when it has run.
                connectFromNewProcess();
                const auto measured = connectTimes(perRound, true);
                times->insert(times->end(), measured.begin(), measured.end());
            }
            filter(false);
        }
        std::sort(without.begin(), without.end());
        std::sort(with.begin(), with.end());
        std::printf("a new program's first connect, %s, %d runs each, load %s:\n",
                    churned ? ("after " + std::to_string(churn) + " new processes").c_str() : "at rest",
                    rounds * perRound, loadAverages().c_str());
        printAdded("new process", without, with);
        std::printf("  %s\n", failures().c_str());
    }
}

// Seconds of processor time each thread of this process has used, by thread id.
std::map<int, double> threadSeconds() {
    std::map<int, double> seconds;
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR* folder = ::opendir("/proc/self/task");
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        std::FILE* file = std::fopen(("/proc/self/task/" + std::string(entry->d_name) + "/stat").c_str(), "r");
        char text[1024] = {};
        if (file == nullptr) {
            continue;
        }
        const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
        // After the name in parentheses: state, then fields 4 to 13; utime and stime are fields 14 and 15.
        const char* rest = std::strrchr(text, ')');
        unsigned long user = 0;
        unsigned long system = 0;
        if (rest != nullptr && length > 0 &&
            std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) == 2) {
            seconds[std::atoi(entry->d_name)] = static_cast<double>(user + system) / ticks;
        }
    }
    ::closedir(folder);
    return seconds;
}

bool CountingProvider::toSink(const FlowRef& flow) {
    const auto* socket = flow ? asSocketFlow(flow) : nullptr;
    return socket != nullptr && socket->remoteEndpoint && socket->remoteEndpoint->port == std::to_string(sinkPort);
}

// A storm of short connections from several threads, each sending a little and closing at once, through a
// kernel host of its own; what its history holds afterwards against what was sent.
void storm(int threads, int perThread) {
    const auto counting = std::make_shared<CountingProvider>();
    // The payload's packet: its IPv4 and TCP headers (with timestamps) and the payload.
    counting->minimumOut = static_cast<std::int64_t>(stormPayload) + 52;
    const auto host = FilterHost::create([counting] { return counting; });
    host->startFilter();
    std::string error;
    auto filtering = kernel::KernelHost::start(host, {}, error);
    if (!filtering) {
        std::fprintf(stderr, "the kernel host does not start: %s\n", error.c_str());
        std::exit(1);
    }
    // A first connection, so that this process is known and its connections are decided in the kernel.
    connectSendAndClose();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = counting->counts();
    // The host's threads are those running now; the busiest of them during the storm is the one that files.
    const auto hostThreadsBefore = threadSeconds();
    std::atomic<std::uint64_t> sent{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                sent += connectSendAndClose();
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto hostThreadsAfter = threadSeconds();
    double busiest = 0;
    for (const auto& [thread, used] : hostThreadsBefore) {
        if (const auto later = hostThreadsAfter.find(thread); later != hostThreadsAfter.end()) {
            busiest = std::max(busiest, later->second - used);
        }
    }
    // The history settles: until nothing more has come for two seconds, thirty at most.
    auto last = counting->counts();
    for (int quiet = 0, waited = 0; quiet < 4 && waited < 60; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto now = counting->counts();
        quiet = now.filed == last.filed && now.closed == last.closed ? quiet + 1 : 0;
        last = now;
    }
    filtering.reset();
    host->waitForReports();
    const auto after = counting->counts();
    const double count = static_cast<double>(sent.load());
    const double filed = static_cast<double>(after.filed - before.filed);
    const double closed = static_cast<double>(after.closed - before.closed);
    const double withData = static_cast<double>(after.withData - before.withData);
    const double bytesOut = static_cast<double>(after.bytesOut - before.bytesOut);
    std::printf("  %.0f connections sent (%.0f/s, %s), %.0f bytes of payload out; the busiest host thread was busy "
                "%.0f %% of the storm\n",
                count, count / seconds, failures().c_str(), count * stormPayload, 100 * busiest / seconds);
    std::printf("  history: %.0f filed (%.3f of sent), %.0f closed (%.3f), %.0f closed with their payload counted "
                "(%.3f), %.0f bytes out (%.2f of the payload sent)\n",
                filed, filed / count, closed, closed / count, withData, withData / count, bytesOut,
                bytesOut / (count * stormPayload));
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--connect-by-name") {
        return connectByName();
    }
    if (argc > 1 && std::string_view(argv[1]) == "--connect-once") {
        const double elapsed = connectOnce();
        std::lock_guard lock(failureMutex);
        std::printf("%f\n", elapsed >= 0 || connectFailures.empty() ? elapsed : -connectFailures.begin()->first);
        return 0;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    selfPath = std::filesystem::canonical("/proc/self/exe").string();
    // "--connection-rate" measures new connections a second alone, "--storm" what the history holds after a
    // storm of short connections alone, "--first-connect [new processes]" a new program's first connect alone,
    // "--inbound" a new inbound datagram flow's time alone, "--lookups [rounds]" name lookups alone.
    const bool rateOnly = argc > 1 && std::string_view(argv[1]) == "--connection-rate";
    const bool stormOnly = argc > 1 && std::string_view(argv[1]) == "--storm";
    const bool firstConnectOnly = argc > 1 && std::string_view(argv[1]) == "--first-connect";
    const bool inboundOnly = argc > 1 && std::string_view(argv[1]) == "--inbound";
    const bool lookupsOnly = argc > 1 && std::string_view(argv[1]) == "--lookups";
    const int connections =
        argc > 1 && !rateOnly && !stormOnly && !firstConnectOnly && !inboundOnly && !lookupsOnly ? std::atoi(argv[1])
                                                                                                 : 300;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "needs root (it makes network namespaces)\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    loopbackUp();
    widenLocalPorts();
    const pid_t server = startServer();
    useServersResolver();
    std::vector<pid_t> sleepers;

    const auto host = FilterHost::create([] { return std::make_shared<AllowingProvider>(); });
    host->startFilter();
    std::unique_ptr<kernel::KernelHost> kernelHost;
    const auto filter = [&](bool on) {
        if (!on) {
            kernelHost.reset();
            return;
        }
        std::string error;
        kernelHost = kernel::KernelHost::start(host, {}, error);
        if (!kernelHost) {
            std::fprintf(stderr, "the kernel host does not start: %s\n", error.c_str());
            std::exit(1);
        }
    };

    if (firstConnectOnly) {
        sleepers = fillProcesses(300, std::move(sleepers));
        // "--first-connect 0" leaves out the 20,000 new processes.
        firstConnects(filter, 40, argc > 2 ? std::atoi(argv[2]) : 20'000);
    }
    if (inboundOnly) {
        // What a census of every process's sockets costs, through /proc and through the kernel's iterator.
        sleepers = fillProcesses(300, std::move(sleepers));
        std::string refused;
        const auto census =
            kernel::SocketCensus::attach(kernel::networkNamespaceCookie().value_or(0), refused);
        std::printf("a census of every socket's holders, %d processes on the machine, 50 each:\n", processCount());
        // Through /proc the host's sockets are listed before each walk: other namespaces' count for no user's share.
        kernel::SocketDiagnostics diagnostics;
        const auto hostSockets = [&](std::vector<std::uint64_t>& inodes) {
            return diagnostics.everySocket([&](const kernel::SocketFacts& socket) { inodes.push_back(socket.inode); });
        };
        for (const char* way : {"/proc", "/proc, host's listed", "the kernel's iterator"}) {
            const bool throughKernel = way == std::string("the kernel's iterator");
            if (throughKernel && !census) {
                std::printf("  the kernel's iterator: %s\n", refused.c_str());
                continue;
            }
            kernel::ProcessIndex::CensusPass pass;
            if (throughKernel) {
                pass = [&](const auto& found) { return census->pass(found); };
            }
            std::vector<double> times;
            for (int round = 0; round < 50; ++round) {
                kernel::ProcessIndex index("/proc", {}, pass);
                if (way == std::string("/proc, host's listed")) {
                    index.useHostSockets(hostSockets);
                }
                const auto start = Clock::now();
                index.holdersOf(1); // a new index takes a census for it
                times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            std::sort(times.begin(), times.end());
            std::printf("  %-22s median %8.1f us p90 %8.1f us\n", way, percentile(times, 0.5), percentile(times, 0.9));
        }
        // The host's processor time while an inbound datagram flow stays open (a datagram a second on it), whose
        // socket's holders it looks at twice a second, with the BPF programs and without.
        std::printf("the host with an open inbound datagram flow (10 s, a datagram a second):\n");
        for (const bool programs : {true, false}) {
            std::string error;
            kernel::KernelHost::Options options;
            options.senderPrograms = programs;
            auto filtering = kernel::KernelHost::start(host, options, error);
            if (!filtering) {
                std::fprintf(stderr, "the kernel host does not start: %s\n", error.c_str());
                return 1;
            }
            std::atomic<bool> done{false};
            std::thread keeping([&] { inboundTimes(server, 12, false, &done); });
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const auto [ownBefore, childrenBefore] = processorSeconds();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            const auto [ownAfter, childrenAfter] = processorSeconds();
            done = true;
            keeping.join();
            filtering.reset();
            std::printf("  %-26s %.2f %% of a core\n", programs ? "with the BPF programs:" : "without them:",
                        ((ownAfter - ownBefore) + (childrenAfter - childrenBefore)) * 10);
        }
        // The time a new inbound datagram flow takes, its socket held by one program and by two, with ~300
        // processes on the machine; rounds without and with the filter alternate.
        sleepers = fillProcesses(300, std::move(sleepers));
        std::printf("a new inbound datagram flow's round trip, %d processes on the machine, 3 x 200 each:\n",
                    processCount());
        for (const bool shared : {false, true}) {
            std::vector<double> without;
            std::vector<double> with;
            for (int round = 0; round < 3; ++round) {
                filter(false);
                const auto plain = inboundTimes(server, 200, shared);
                without.insert(without.end(), plain.begin(), plain.end());
                filter(true);
                const auto filtered = inboundTimes(server, 200, shared);
                with.insert(with.end(), filtered.begin(), filtered.end());
                filter(false);
            }
            std::sort(without.begin(), without.end());
            std::sort(with.begin(), with.end());
            printAdded(shared ? "held by two programs" : "held by one program", without, with);
            std::printf("  %zu of 600 answered without, %zu with\n", without.size(), with.size());
        }
    }
    if (stormOnly) {
        std::printf("a storm of short connections (4 threads x 5000, each sending %zu bytes and closing at once):\n",
                    stormPayload);
        storm(4, 5000);
    }
    const bool everything = !rateOnly && !stormOnly && !firstConnectOnly && !inboundOnly && !lookupsOnly;
    if (everything || lookupsOnly) {
        {
            // With a rule in force: a flow nobody is known to have sent is refused. Rounds without and with the
            // filter alternate, so that the machine's load weighs on both alike.
            const auto ruled = FilterHost::create([] { return std::make_shared<RuleInForceProvider>(); });
            ruled->startFilter();
            const int rounds = lookupsOnly && argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
            const int count = std::max(10, connections / 20);
            std::printf("a name lookup (getent ahosts, A and AAAA at once) and a new program's first connect by name, "
                        "%d runs each, a rule in force:\n", rounds * count);
            Runs without;
            Runs with;
            for (int round = 0; round < rounds; ++round) {
                without.add(lookups(count));
                std::string error;
                auto filtering = kernel::KernelHost::start(ruled, {}, error);
                if (!filtering) {
                    std::fprintf(stderr, "the kernel host does not start: %s\n", error.c_str());
                    return 1;
                }
                with.add(lookups(count));
            }
            for (const auto& [label, plain, filtered] :
                 {std::tuple{"getent ahosts", &without.getent, &with.getent},
                  std::tuple{"connect by name", &without.byName, &with.byName}}) {
                const auto slow = [](const std::vector<double>& times) {
                    return std::count_if(times.begin(), times.end(), [](double time) { return time > 1e6; });
                };
                std::printf("  %-16s without: median %8.1f us | with: median %8.1f us p90 %8.1f us, %ld over 1 s "
                            "| filtered / unfiltered %.2f\n",
                            label, percentile(*plain, 0.5), percentile(*filtered, 0.5), percentile(*filtered, 0.9),
                            static_cast<long>(slow(*filtered)), percentile(*filtered, 0.5) / percentile(*plain, 0.5));
            }
            std::printf("  %d runs failed without, %d with\n", without.failed, with.failed);
        }
    }
    if (everything) {
        for (const int target : {120, 300}) {
            sleepers = fillProcesses(target, std::move(sleepers));
            std::printf("new-connection latency, %d connections each, %d processes on the machine:\n", connections,
                        processCount());
            filter(false);
            const Latencies without = measureLatencies(connections);
            filter(true);
            const Latencies with = measureLatencies(connections);
            filter(false);
            printAdded("known process", without.known, with.known);
            printAdded("new process", without.fresh, with.fresh);
            std::printf("  %s\n", failures().c_str());
        }

        std::printf("a flood of new UDP flows from nobody (8 processes), another user's new processes connecting:\n");
        for (const bool on : {false, true}) {
            filter(on);
            const auto flooders = flood(8);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const auto times = connectTimes(50, true);
            const int failed = 50 - static_cast<int>(times.size());
            const auto sent = stopFlood(flooders);
            filter(false);
            std::printf("  %-8s median %9.1f us p90 %9.1f us, %d of 50 failed (%s), %.0f datagrams/s sent\n",
                        on ? "with:" : "without:", percentile(times, 0.5), percentile(times, 0.9), failed,
                        failures().c_str(), sent);
        }

        std::printf("a flood of new UDP flows from outside (8 processes in the server's namespace, 12 s) to an "
                    "open port, this machine's new processes connecting out meanwhile:\n");
        for (const bool on : {false, true}) {
            filter(on);
            InboundFlood flooding = floodFromOutside(server, 8);
            std::uint64_t arrived = 0;
            for (int second = 0; second < 12; ++second) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                arrived += drained(flooding.victim);
            }
            const auto times = connectTimes(50, true);
            const int failed = 50 - static_cast<int>(times.size());
            arrived += drained(flooding.victim);
            const double seconds = std::chrono::duration<double>(Clock::now() - flooding.flooders.start).count();
            const auto sent = stopFlood(flooding.flooders);
            filter(false);
            ::close(flooding.victim);
            std::printf("  %-8s connects: median %9.1f us p90 %9.1f us, %d of 50 failed (%s); %.0f datagrams/s sent, "
                        "%.0f/s arrived\n",
                        on ? "with:" : "without:", percentile(times, 0.5), percentile(times, 0.9), failed,
                        failures().c_str(), sent, static_cast<double>(arrived) / seconds);
        }

        std::printf("the host at rest (10 s, nothing connecting):\n");
        filter(true);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto [ownBefore, childrenBefore] = processorSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const auto [ownAfter, childrenAfter] = processorSeconds();
        filter(false);
        std::printf("  %.2f %% of a core (threads %.3f s, rule checks %.3f s)\n",
                    ((ownAfter - ownBefore) + (childrenAfter - childrenBefore)) * 10, ownAfter - ownBefore,
                    childrenAfter - childrenBefore);

        std::printf("throughput of a 1 GB transfer (best of 3):\n");
        const auto best = [](bool) {
            double top = 0;
            for (int i = 0; i < 3; ++i) {
                top = std::max(top, throughput(1'000'000'000));
            }
            return top;
        };
        const double plain = best(false);
        filter(true);
        const double filtered = best(true);
        filter(false);
        std::printf("  without %.0f MB/s, with %.0f MB/s: %.1f %%\n", plain, filtered, 100 * filtered / plain);
    }

    if (!stormOnly && !firstConnectOnly && !inboundOnly && !lookupsOnly) {
        std::printf("new connections a second (4 threads x 5000):\n");
        const auto [plainRate, plainFailures] = connectionRate(4, 5000);
        filter(true);
        const auto [filteredRate, filteredFailures] = connectionRate(4, 5000);
        filter(false);
        std::printf("  without %.0f/s (%d failed), with %.0f/s (%d failed): filtered / unfiltered %.2f (%s)\n",
                    plainRate, plainFailures, filteredRate, filteredFailures, filteredRate / plainRate,
                    failures().c_str());
    }
    if (everything) {
        std::printf("a storm of short connections (4 threads x 5000, each sending %zu bytes and closing at once):\n",
                    stormPayload);
        storm(4, 5000);
    }

    for (const pid_t sleeper : sleepers) {
        ::kill(sleeper, SIGKILL);
        ::waitpid(sleeper, nullptr, 0);
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return 0;
}
