#include "platform/netfilter/kernel/KernelRules.h"

#include "platform/log/Logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

const Logger& rulesLog() {
    static const Logger logger("com.tovesmark.halvern", "kernel-rules");
    return logger;
}

constexpr const char* outputChain = "HALVERN-OUT";
constexpr const char* inputChain = "HALVERN-IN";
constexpr const char* queueChain = "HALVERN-QUEUE";

// The nftables-backed tools, by fixed path.
const char* tablesProgram(int ipVersion) {
    return ipVersion == 6 ? "/usr/sbin/ip6tables-nft" : "/usr/sbin/iptables-nft";
}

const char* restoreProgram(int ipVersion) {
    return ipVersion == 6 ? "/usr/sbin/ip6tables-nft-restore" : "/usr/sbin/iptables-nft-restore";
}

// A memory file holding `text`, positioned at its start; -1 on failure.
int memoryFile(const char* name, const std::string& text) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// What a file descriptor holds from its start, up to `limit` bytes.
std::string readBack(int fd, std::size_t limit) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs the command; its exit status, the start of what it wrote to its standard error and, when asked, its
// standard output.
int runCapturing(const std::vector<std::string>& arguments, const std::string& input, std::string* errors,
                 std::string* output = nullptr) {
    if (arguments.empty()) {
        return -1;
    }
    const int in = memoryFile("halvern-command-input", input);
    const int err = memoryFile("halvern-command-errors", {});
    const int out = output != nullptr ? memoryFile("halvern-command-output", {}) : -1;
    if (in < 0 || err < 0 || (output != nullptr && out < 0)) {
        for (const int fd : {in, err, out}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return -1;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale[] = "LC_ALL=C";
    char* environment[] = {path, locale, nullptr};

    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environment);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in);
    int status = -1;
    if (spawned == 0) {
        int raw = 0;
        while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
        }
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    if (errors != nullptr) {
        *errors = readBack(err, 1024);
    }
    ::close(err);
    if (out >= 0) {
        *output = readBack(out, 1 << 20);
        ::close(out);
    }
    return status;
}

int runCapturingOutput(const std::vector<std::string>& arguments, std::string* output) {
    return runCapturing(arguments, {}, nullptr, output);
}

void removeFamily(int ipVersion) {
    const std::string program = tablesProgram(ipVersion);
    for (const auto& [hook, chain] : {std::pair{"OUTPUT", outputChain}, std::pair{"INPUT", inputChain}}) {
        // A crash between two installs could have left more than one jump; a bounded number is removed.
        for (int attempt = 0; attempt < 16; ++attempt) {
            if (runCommand({program, "-w", "-t", "filter", "-D", hook, "-j", chain}) != 0) {
                break;
            }
        }
    }
    for (const char* chain : {outputChain, inputChain, queueChain}) {
        runCommand({program, "-w", "-t", "filter", "-F", chain});
    }
    for (const char* chain : {outputChain, inputChain, queueChain}) {
        runCommand({program, "-w", "-t", "filter", "-X", chain});
    }
}

} // namespace

int runCommand(const std::vector<std::string>& arguments, const std::string& input) {
    return runCapturing(arguments, input, nullptr);
}

std::uint16_t outboundQueueNumber(UserClass users, int ipVersion) {
    return static_cast<std::uint16_t>(firstQueueNumber + 2 * static_cast<int>(users) + (ipVersion == 6 ? 1 : 0));
}

std::uint16_t inboundQueueNumber(int ipVersion) {
    return static_cast<std::uint16_t>(firstQueueNumber + 2 * userClassCount + (ipVersion == 6 ? 1 : 0));
}

namespace {

// The host's chains and their rules for one family, without the jumps to them and the commit: declaring a
// chain that exists empties it, so that the same text fills existing chains anew.
std::string chainRules(int ipVersion, const KernelRules::Options& options) {
    const bool six = ipVersion == 6;
    const char* unreachable = six ? "icmp6-port-unreachable" : "icmp-port-unreachable";
    const std::string icmp = six ? "-p ipv6-icmp" : "-p icmp";
    const std::string echo = icmp + (six ? " --icmpv6-type echo-request" : " --icmp-type echo-request");
    // Each of the host's marks is matched as the value of its field, never as bits among another tool's.
    const auto hostMark = [](const char* match, std::uint32_t value) {
        return fmt::format("-m {} --mark {:#x}/{:#x}", match, value, hostMarkBits);
    };
    const std::string ended = hostMark("connmark", endedConnectionMark) + " -j DROP";
    const std::string refused = hostMark("mark", refusedPacketMark);
    const std::string decided = hostMark("mark", decidedSocketMark);
    const auto queue = [](std::uint16_t number) {
        return fmt::format("-j NFQUEUE --queue-num {} --queue-bypass", number);
    };
    const std::string dnsLog = fmt::format("-j NFLOG --nflog-group {}", dnsLogGroup);
    std::string script = "*filter\n";
    script += fmt::format(":{} - [0:0]\n:{} - [0:0]\n:{} - [0:0]\n", outputChain, inputChain, queueChain);
    // Outbound: DNS queries to the log (their answers are believed only as answers to them), ended
    // connections, refused flows (rejected even where their connection has become established while they
    // waited), the bulk of established traffic out of the way, then the first packet of each new flow, unless
    // the kernel decided it: to the queue of its user's class.
    const std::string established = "-m conntrack --ctstate ESTABLISHED,RELATED -j RETURN";
    script += fmt::format("-A {} -p udp --dport 53 {}\n", outputChain, dnsLog);
    script += fmt::format("-A {} -p tcp --dport 53 {}\n", outputChain, dnsLog);
    script += fmt::format("-A {} {}\n", outputChain, ended);
    script += fmt::format("-A {} -p tcp {} -j REJECT --reject-with tcp-reset\n", outputChain, refused);
    script += fmt::format("-A {} {} -j REJECT --reject-with {}\n", outputChain, refused, unreachable);
    const std::string awaiting = hostMark("connmark", awaitingReceiverMark);
    const std::string datagrams[] = {"-p udp", "-p udplite"};
    if (options.filterLoopback) {
        // A datagram connection between two of this machine's sockets awaits its receiving end's judgement
        // from its first packet on; what the receiving socket sends back meanwhile is judged as its own
        // flow's (a packet without a socket, the kernel's own answer, goes as an answer).
        for (const std::string& protocol : datagrams) {
#ifndef HALVERN_MUTANT_UNAWAITED_RECEIVERS // a test build's fault for the attack search to find
                                           // (tests/kernel-host)
            script += fmt::format("-A {} -o lo {} -m conntrack ! --ctstatus CONFIRMED -j CONNMARK --set-xmark "
                                  "{:#x}/{:#x}\n",
                                  outputChain, protocol, awaitingReceiverMark, hostMarkBits);
#endif
            script += fmt::format("-A {} {} {} -m conntrack --ctdir REPLY -m owner --socket-exists -j {}\n",
                                  outputChain, protocol, awaiting, queueChain);
        }
    }
    script += fmt::format("-A {} {}\n", outputChain, established);
    if (!options.filterLoopback) {
        script += fmt::format("-A {} -o lo -j RETURN\n", outputChain);
    }
    // A connection is confirmed once its first packet has left; the later packets of a datagram flow that
    // has had no answer yet are still "new" and need not be queued again.
    const std::string unconfirmed = "-m conntrack ! --ctstatus CONFIRMED";
    const std::string programs = "-m owner --socket-exists";
    script += fmt::format("-A {} -p tcp --syn {} -j RETURN\n", outputChain, decided);
    script += fmt::format("-A {} -p tcp --syn {} -j {}\n", outputChain, unconfirmed, queueChain);
    for (const std::string& protocol : {std::string("-p udp"), std::string("-p udplite"), echo}) {
        script += fmt::format("-A {} {} {} {} -j {}\n", outputChain, protocol, unconfirmed, programs, queueChain);
    }
    // Every other protocol of a program's socket (SCTP, DCCP, raw sockets' protocols, ...) is queued too.
    // Other TCP packets are those of connections open before the host started.
    for (const std::string& protocol : {std::string("-p tcp"), std::string("-p udp"), std::string("-p udplite"), icmp}) {
        script += fmt::format("-A {} {} -j RETURN\n", outputChain, protocol);
    }
    script += fmt::format("-A {} {} {} -j {}\n", outputChain, unconfirmed, programs, queueChain);
    // The owner's class; a packet without an owning socket goes with the last.
    script += fmt::format("-A {} -m owner --uid-owner 0 {}\n", queueChain,
                          queue(outboundQueueNumber(UserClass::root, ipVersion)));
    script += fmt::format("-A {} -m owner --uid-owner 1-999 {}\n", queueChain,
                          queue(outboundQueueNumber(UserClass::system, ipVersion)));
    script += fmt::format("-A {} -m owner --uid-owner 1000-59999 {}\n", queueChain,
                          queue(outboundQueueNumber(UserClass::people, ipVersion)));
    script += fmt::format("-A {} {}\n", queueChain, queue(outboundQueueNumber(UserClass::others, ipVersion)));
    // Inbound: the same, with DNS answers (from any interface, the local resolver's included) to the log first,
    // into a queue of its own. Of the other protocols only those a program's socket receives (SCTP, DCCP) are
    // queued; the rest are the kernel's (tunnels, IPsec).
    script += fmt::format("-A {} {}\n", inputChain, ended);
    script += fmt::format("-A {} -p udp --sport 53 {}\n", inputChain, dnsLog);
    script += fmt::format("-A {} -p tcp --sport 53 {}\n", inputChain, dnsLog);
    script += fmt::format("-A {} -p tcp {} -j REJECT --reject-with tcp-reset\n", inputChain, refused);
    script += fmt::format("-A {} {} -j DROP\n", inputChain, refused);
    if (options.filterLoopback) {
        // Every packet of a connection whose receiving end awaits its judgement is judged for that end.
        for (const std::string& protocol : datagrams) {
            script += fmt::format("-A {} {} {} -m conntrack --ctdir ORIGINAL {}\n", inputChain, protocol, awaiting,
                                  queue(inboundQueueNumber(ipVersion)));
        }
    }
    script += fmt::format("-A {} {}\n", inputChain, established);
    if (!options.filterLoopback) {
        script += fmt::format("-A {} -i lo -j RETURN\n", inputChain);
    }
    const std::string inbound = fmt::format("-m conntrack --ctstate NEW {}", queue(inboundQueueNumber(ipVersion)));
    for (const char* protocol : {"-p tcp --syn", "-p udp", "-p udplite", "-p 132", "-p 33"}) {
        script += fmt::format("-A {} {} {}\n", inputChain, protocol, inbound);
    }
    return script;
}

// The lines of a listing (`-S`) that make the host's chains, in order: the chains, then their rules.
std::string ownChains(const std::string& listing) {
    std::string own;
    std::size_t start = 0;
    while (start < listing.size()) {
        const std::size_t end = std::min(listing.find('\n', start), listing.size());
        const std::string_view line(listing.data() + start, end - start);
        if (line.starts_with("-N HALVERN-") || line.starts_with("-A HALVERN-")) {
            own.append(line).push_back('\n');
        }
        start = end + 1;
    }
    return own;
}

std::optional<std::string> listing(int ipVersion) {
    std::string output;
    if (runCapturingOutput({tablesProgram(ipVersion), "-w", "-t", "filter", "-S"}, &output) != 0) {
        return std::nullopt;
    }
    return output;
}

// Set while this process's rules are installed.
std::atomic<bool> installedByThisProcess{false};

} // namespace

std::string KernelRules::restoreScript(int ipVersion, const Options& options) {
    return chainRules(ipVersion, options) +
           fmt::format("-I OUTPUT 1 -j {}\n-I INPUT 1 -j {}\nCOMMIT\n", outputChain, inputChain);
}

std::optional<KernelRules::Chains> KernelRules::install(const Options& options) {
    remove();
    Chains chains;
    for (const int ipVersion : {4, 6}) {
        std::string errors;
        const int status = runCapturing({restoreProgram(ipVersion), "--noflush", "--wait"},
                                        restoreScript(ipVersion, options), &errors);
        const auto listed = status == 0 ? listing(ipVersion) : std::nullopt;
        if (!listed) {
            rulesLog().error("Could not install the IPv{} filter rules (status {}): {}", ipVersion, status,
                             status == 0 ? std::string("they cannot be listed") : errors);
            remove();
            return std::nullopt;
        }
        chains[ipVersion == 4 ? 0 : 1] = ownChains(*listed);
    }
    installedByThisProcess = true;
    return chains;
}

void KernelRules::remove() {
    // Rules as installed go in one change, one run of the restore tool (a stop under load waits for each run);
    // anything else, a part of them or none, command by command.
    std::string script = fmt::format("*filter\n-D OUTPUT -j {}\n-D INPUT -j {}\n", outputChain, inputChain);
    for (const char* verb : {"-F", "-X"}) {
        for (const char* chain : {outputChain, inputChain, queueChain}) {
            script += fmt::format("{} {}\n", verb, chain);
        }
    }
    script += "COMMIT\n";
    for (const int ipVersion : {4, 6}) {
        if (runCommand({restoreProgram(ipVersion), "--noflush", "--wait"}, script) != 0) {
            removeFamily(ipVersion);
        }
    }
    installedByThisProcess = false;
}

bool KernelRules::installedHere() {
    return installedByThisProcess;
}

KernelRules::Upkeep KernelRules::keepInPlace(const Options& options, const Chains& chains) {
    Upkeep upkeep;
    for (const int ipVersion : {4, 6}) {
        const std::string program = tablesProgram(ipVersion);
        auto listed = listing(ipVersion);
        if (!listed) {
            upkeep.listed = false;
            continue;
        }
        if (ownChains(*listed) != chains[ipVersion == 4 ? 0 : 1]) {
            upkeep.inPlace = false;
            const std::string what = fmt::format("the IPv{} chains", ipVersion);
            std::string errors;
            if (runCapturing({restoreProgram(ipVersion), "--noflush", "--wait"},
                             chainRules(ipVersion, options) + "COMMIT\n", &errors) == 0) {
                upkeep.putBack.push_back(what);
            } else {
                upkeep.failed.push_back(what + ": " + errors);
            }
            listed = listing(ipVersion);
            if (!listed) {
                upkeep.listed = false;
                continue;
            }
        }
        for (const auto& [hook, chain] : {std::pair{"OUTPUT", outputChain}, std::pair{"INPUT", inputChain}}) {
            // The hook's first rule, as the listing gives the rules in order.
            const std::string first = fmt::format("-A {} -j {}\n", hook, chain);
            const auto rules = listed->find(fmt::format("-A {} ", hook));
            if (rules != std::string::npos && listed->compare(rules, first.size(), first) == 0) {
                continue;
            }
            upkeep.inPlace = false;
            for (int attempt = 0; attempt < 16; ++attempt) {
                if (runCommand({program, "-w", "-t", "filter", "-D", hook, "-j", chain}) != 0) {
                    break;
                }
            }
            const std::string what = fmt::format("the IPv{} {} jump", ipVersion, hook);
            if (runCommand({program, "-w", "-t", "filter", "-I", hook, "1", "-j", chain}) == 0) {
                upkeep.putBack.push_back(what);
            } else {
                upkeep.failed.push_back(what);
            }
        }
    }
    return upkeep;
}

bool KernelRules::installed(int ipVersion) {
    return runCommand({tablesProgram(ipVersion), "-w", "-t", "filter", "-C", "OUTPUT", "-j", outputChain}) == 0;
}

} // namespace halvern::netfilter::kernel
