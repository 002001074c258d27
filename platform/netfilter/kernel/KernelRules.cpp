#include "platform/netfilter/kernel/KernelRules.h"

#include "platform/log/Logger.h"

#include <cerrno>
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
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

// Runs the command; its exit status and the start of what it wrote to its standard error.
int runCapturing(const std::vector<std::string>& arguments, const std::string& input, std::string* errors) {
    if (arguments.empty()) {
        return -1;
    }
    const int in = memoryFile("halvern-command-input", input);
    const int err = memoryFile("halvern-command-errors", {});
    if (in < 0 || err < 0) {
        if (in >= 0) {
            ::close(in);
        }
        if (err >= 0) {
            ::close(err);
        }
        return -1;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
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
        char buffer[1024];
        ::lseek(err, 0, SEEK_SET);
        const ssize_t n = ::read(err, buffer, sizeof buffer);
        errors->assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(err);
    return status;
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
        runCommand({program, "-w", "-t", "filter", "-F", chain});
        runCommand({program, "-w", "-t", "filter", "-X", chain});
    }
}

} // namespace

int runCommand(const std::vector<std::string>& arguments, const std::string& input) {
    return runCapturing(arguments, input, nullptr);
}

std::string KernelRules::restoreScript(int ipVersion, const Options& options) {
    const char* unreachable = ipVersion == 6 ? "icmp6-port-unreachable" : "icmp-port-unreachable";
    const std::string ended = fmt::format("-m connmark --mark {0:#x}/{0:#x} -j DROP", endedConnectionMark);
    const std::string refused = fmt::format("-m mark --mark {0:#x}/{0:#x}", refusedPacketMark);
    const std::string queue = fmt::format("-m conntrack --ctstate NEW -j NFQUEUE --queue-num {} --queue-bypass",
                                          flowQueueNumber);
    std::string script = "*filter\n";
    script += fmt::format(":{} - [0:0]\n:{} - [0:0]\n", outputChain, inputChain);
    // Outbound: ended connections, the bulk of established traffic out of the way, refused flows, then the
    // first packet of each new flow to the queue.
    const std::string established = "-m conntrack --ctstate ESTABLISHED,RELATED -j RETURN";
    script += fmt::format("-A {} {}\n", outputChain, ended);
    script += fmt::format("-A {} {}\n", outputChain, established);
    script += fmt::format("-A {} -p tcp {} -j REJECT --reject-with tcp-reset\n", outputChain, refused);
    script += fmt::format("-A {} {} -j REJECT --reject-with {}\n", outputChain, refused, unreachable);
    if (!options.filterLoopback) {
        script += fmt::format("-A {} -o lo -j RETURN\n", outputChain);
    }
    // A connection is confirmed once its first packet has left; the later packets of a UDP flow that has
    // had no answer yet are still "new" and need not be queued again.
    const std::string unconfirmed = "-m conntrack ! --ctstatus CONFIRMED";
    script += fmt::format("-A {} -p tcp --syn {} {}\n", outputChain, unconfirmed, queue);
    script += fmt::format("-A {} -p udp {} {}\n", outputChain, unconfirmed, queue);
    // Inbound: the same, with DNS answers (from any interface, the local resolver's included) to the log first.
    script += fmt::format("-A {} {}\n", inputChain, ended);
    script += fmt::format("-A {} -p udp --sport 53 -j NFLOG --nflog-group {}\n", inputChain, dnsLogGroup);
    script += fmt::format("-A {} -p tcp --sport 53 -j NFLOG --nflog-group {}\n", inputChain, dnsLogGroup);
    script += fmt::format("-A {} {}\n", inputChain, established);
    script += fmt::format("-A {} -p tcp {} -j REJECT --reject-with tcp-reset\n", inputChain, refused);
    script += fmt::format("-A {} {} -j DROP\n", inputChain, refused);
    if (!options.filterLoopback) {
        script += fmt::format("-A {} -i lo -j RETURN\n", inputChain);
    }
    script += fmt::format("-A {} -p tcp --syn {}\n", inputChain, queue);
    script += fmt::format("-I OUTPUT 1 -j {}\n-I INPUT 1 -j {}\nCOMMIT\n", outputChain, inputChain);
    return script;
}

bool KernelRules::install(const Options& options) {
    remove();
    for (const int ipVersion : {4, 6}) {
        std::string errors;
        const int status = runCapturing({restoreProgram(ipVersion), "--noflush", "--wait"},
                                        restoreScript(ipVersion, options), &errors);
        if (status != 0) {
            rulesLog().error("Could not install the IPv{} filter rules (status {}): {}", ipVersion, status,
                             errors);
            remove();
            return false;
        }
    }
    return true;
}

void KernelRules::remove() {
    removeFamily(4);
    removeFamily(6);
}

bool KernelRules::installed(int ipVersion) {
    return runCommand({tablesProgram(ipVersion), "-w", "-t", "filter", "-C", "OUTPUT", "-j", outputChain}) == 0;
}

} // namespace halvern::netfilter::kernel
