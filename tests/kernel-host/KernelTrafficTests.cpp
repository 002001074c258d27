// Ordinary programs under the kernel host, which must stay out of their way: name lookups, datagrams sent on
// sockets closed at once, protocols the host cannot attribute, another tool's marks and a flood from outside.
// Each runs with the host's BPF programs and again without them, in a network namespace (and a mount
// namespace, for the resolver's files) of the test's own, while a rule blocks an unrelated program. Copies of
// the flow attacker signed as an allowed and a blocked application run as nobody. Runs as root; skipped
// otherwise.
#include "platform/paths/Paths.h"
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/kernel-host/ProgramPairHost.h"
#include "tests/support/Eventually.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* local = "127.0.0.1";

// Raw packets of one IP protocol arriving in this namespace, counted when their payload holds `marker` (of
// ICMP, echo requests only).
class RawCounter {
public:
    RawCounter(int protocol, std::string marker) : protocol(protocol), marker(std::move(marker)) {
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    }
    ~RawCounter() { ::close(fd); }
    RawCounter(const RawCounter&) = delete;
    RawCounter& operator=(const RawCounter&) = delete;

    // The packets counted so far, after reading what has arrived.
    int count() {
        char buffer[2048];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            const std::size_t header = (static_cast<std::uint8_t>(buffer[0]) & 0x0f) * 4u;
            const bool request = protocol != IPPROTO_ICMP || (static_cast<std::size_t>(n) > header && buffer[header] == 8);
            counted += request && std::string_view(buffer, static_cast<std::size_t>(n)).find(marker) != std::string_view::npos;
        }
        return counted;
    }

private:
    int protocol = 0;
    int fd = -1;
    std::string marker;
    int counted = 0;
};

// A datagram from this process (root) to a sink of its own, after packets that went to the same flow queue:
// once it has arrived, they have been judged. Its socket stays open, so that its holder is found without the
// BPF programs too.
class Fence {
public:
    Fence() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Fence() { ::close(fd); }
    Fence(const Fence&) = delete;
    Fence& operator=(const Fence&) = delete;

    // Whether the datagram arrived.
    bool passed() {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(sink.port());
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, "fence", 5, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        return eventually([&] { return sink.received() > 0; });
    }

private:
    LocalUdpServer sink;
    int fd = -1;
};

// Whether a connection from this process, with `mark` as its socket's mark, fetches a page from the server;
// `after` gets the socket's mark once the page is in.
bool fetchMarked(std::uint16_t port, std::uint32_t mark, std::uint32_t& after) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    char answer[64];
    pollfd wait{fd, POLLIN, 0};
    const bool fetched = ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
                         ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0 && ::poll(&wait, 1, 5000) > 0 &&
                         ::recv(fd, answer, sizeof answer, 0) > 0;
    socklen_t length = sizeof after;
    ::getsockopt(fd, SOL_SOCKET, SO_MARK, &after, &length);
    ::close(fd);
    return fetched;
}

// The packets an iptables rule counted: the first counter of the chain's listing.
std::uint64_t countedBy(const char* table, const char* chain) {
    const auto listing = runProgram("/usr/sbin/iptables-nft", {"-w", "-t", table, "-L", chain, "-v", "-x", "-n"});
    std::istringstream lines(listing.standardOutput);
    std::string line;
    std::getline(lines, line); // the chain's name
    std::getline(lines, line); // the headings
    std::uint64_t packets = 0;
    lines >> packets;
    return packets;
}

class KernelFirewallTraffic : public ProgramPairHost, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!canRunAsNobody() || !enterPrivateNetworkNamespace() || !privateResolver()) {
            GTEST_SKIP() << "needs root, to make network and mount namespaces and to run programs as nobody";
        }
        // A machine's address besides loopback, as resolvers expect before they ask for both kinds.
        ASSERT_EQ(runProgram("/usr/sbin/ip", {"address", "add", "10.81.0.1/32", "dev", "lo"}).exitStatus, 0);
        ASSERT_EQ(runProgram("/usr/sbin/ip", {"address", "add", "fd81::1/128", "dev", "lo"}).exitStatus, 0);
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
        server = std::make_unique<LocalHttpServer>(1000);
        signPair("halvern-flow-attacker");
        bridge.start();
        ASSERT_TRUE(publishBlocked({"com.example.unrelated", blockedIdentifier}));
        ASSERT_NO_FATAL_FAILURE(
            startKernelHost(root.path() / "logs" / "extension.log", extension, GetParam()));
        ASSERT_TRUE(rulesInForce([&] { return run(blocked, {"tcp", local, port()}); },
                                 [&] { return run(allowed, {"tcp", local, port()}); }))
            << extension->log();
    }

    // Replaces the resolver's files for this process and its children with files of the test's own, in a
    // mount namespace of its own (the process's: each case runs in a process of its own).
    bool privateResolver() {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return false;
        }
        const auto folder = root.path() / "etc";
        fs::create_directories(folder);
        std::ofstream(folder / "nsswitch.conf") << "hosts: files dns\n";
        resolverFile = folder / "resolv.conf";
        useResolverOptions("");
        for (const auto& [file, target] : {std::pair{folder / "nsswitch.conf", "/etc/nsswitch.conf"},
                                           std::pair{resolverFile, "/etc/resolv.conf"}}) {
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
            if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
                return false;
            }
        }
        return true;
    }

    // The resolver asks the test's DNS server, with these options.
    void useResolverOptions(const std::string& options) {
        std::ofstream(resolverFile) << "nameserver 127.0.0.1\n" << options << "\n";
    }

    // The last line a program run as nobody printed.
    static std::string run(const fs::path& program, const std::vector<std::string>& arguments,
                           double seconds = programPatience) {
        return attack(program, arguments, {}, seconds).lastLine();
    }

    bool withPrograms() const { return GetParam(); }

    fs::path resolverFile;
};

TEST_P(KernelFirewallTraffic, ALookupGetsBothAnswersAtOnceWhateverTheResolversOptions) {
    LocalDnsServer dns;
    const auto bothAnswers = [](const std::string& output) {
        return output.find("127.0.0.1") != std::string::npos && output.find("::1") != std::string::npos;
    };
    // A new process each time: getent as root and as nobody, and a new program's first connect by name.
    const std::vector<std::pair<const char*, std::function<bool()>>> lookups = {
        {"root", [&] { return bothAnswers(runProgram("/usr/bin/getent", {"ahosts", "lookup.test"}).standardOutput); }},
        {"nobody", [&] { return bothAnswers(attack("/usr/bin/getent", {"ahosts", "lookup.test"}).output); }},
        {"a connect by name",
         [&] {
             return runProgram("/usr/bin/curl",
                               {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "--max-time",
                                clientTimeLimit, "http://lookup.test:" + port() + "/"},
                               programPatience)
                        .standardOutput == "200";
         }},
    };
    for (const char* options : {"", "options single-request", "options single-request-reopen"}) {
        useResolverOptions(options);
        for (const auto& [who, lookup] : lookups) {
            const int askedA = dns.questions(1);
            const int askedAaaa = dns.questions(28);
            EXPECT_TRUE(lookup()) << who << ", " << options << "\n" << extension->log();
            // A question lost or held past the resolver's time-out would be asked again.
            EXPECT_EQ(dns.questions(1) - askedA, 1) << who << ", " << options;
            EXPECT_EQ(dns.questions(28) - askedAaaa, 1) << who << ", " << options;
        }
    }
}

TEST_P(KernelFirewallTraffic, DatagramsOfSocketsClosedAtOnceArriveWhenTheirSenderMaySend) {
    constexpr int count = 20;
    LocalUdpServer blockedSink;
    LocalUdpServer allowedSink;
    Fence fence;
    RawCounter pings(IPPROTO_ICMP, "closed");
    // The blocked program's sends go out, or (once the kernel knows its verdict) are refused at once: the send,
    // or for pings the socket itself.
    const auto sentOrRefused = [](const std::string& said) {
        int sent = 0;
        int refused = 0;
        std::sscanf(said.c_str(), "sent %d, refused %d", &sent, &refused);
        return sent + refused;
    };
    EXPECT_EQ(sentOrRefused(run(blocked, {"send-close-udp", local, std::to_string(blockedSink.port()),
                                          std::to_string(count)})),
              count);
    EXPECT_EQ(sentOrRefused(run(blocked, {"send-close-ping", local, std::to_string(count)})), count);
    EXPECT_EQ(run(allowed, {"send-close-udp", local, std::to_string(allowedSink.port()), std::to_string(count)}),
              "sent " + std::to_string(count));
    // Real clients: bash's /dev/udp, in a shell that goes on (and does not become its last command).
    const std::string bash = "for i in 1 2 3 4 5; do echo closed >/dev/udp/127.0.0.1/" +
                             std::to_string(allowedSink.port()) + "; done; sleep 1; :";
    attack("/usr/bin/bash", {"-c", bash});
    ASSERT_TRUE(fence.passed()) << extension->log();
    if (withPrograms()) {
        EXPECT_TRUE(eventually([&] { return allowedSink.received() == count + 5; }))
            << allowedSink.received() << "\n" << extension->log();
        const int before = pings.count();
        EXPECT_EQ(run(allowed, {"send-close-ping", local, "5"}), "sent 5");
        EXPECT_TRUE(eventually([&] { return pings.count() - before == 5; })) << pings.count() - before;
    } else {
        // Without the programs a closed socket's sender cannot be told: its datagrams are unidentified.
        std::cout << "without the BPF programs, " << allowedSink.received() << " of " << count + 5
                  << " datagrams of sockets closed at once arrived\n";
    }
    EXPECT_EQ(blockedSink.received(), 0);
    EXPECT_EQ(pings.count() - (withPrograms() ? 5 : 0), 0) << "none of the blocked program's pings arrived";
}

TEST_P(KernelFirewallTraffic, ConnectionsClosedAtOnceAreAllInTheHistoryWithTheirBytes) {
    // A burst from several threads of one program: the host learns of connections that are over already.
    // Each page is far larger than the headers of all the connections' packets together: one connection
    // missing from the history, or one whose page was not counted, leaves the total short of the pages.
    constexpr int count = 240;
    constexpr std::int64_t page = 100'000;
    LocalHttpServer pages(page);
    const auto before = app.usage(allowedIdentifier);
    ASSERT_TRUE(before);
    EXPECT_EQ(run(allowed, {"fetch-close", local, std::to_string(pages.port()), std::to_string(count), "8"},
                  hostPatience),
              "fetched " + std::to_string(count));
    const std::int64_t expected = before->first + count * page;
    std::optional<std::pair<std::int64_t, std::int64_t>> total;
    EXPECT_TRUE(eventually([&] {
        total = app.usage(allowedIdentifier);
        return total && total->first >= expected;
    }, hostPatience)) << (total ? total->first - before->first : -1) << " bytes in of " << count * page << "\n"
                      << extension->log();
    // The flows' last reports are in by now; none may add a connection again.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    total = app.usage(allowedIdentifier);
    ASSERT_TRUE(total);
    EXPECT_LT(total->first, expected + count * page / 20) << "each connection counted once";
    EXPECT_GT(total->second, before->second);
}

TEST_P(KernelFirewallTraffic, AProtocolTheHostCannotAttributeIsRefusedWhileARuleIsInForce) {
    // SCTP and DCCP, which an unprivileged program may use where the kernel has them.
    for (const int protocol : {IPPROTO_SCTP, IPPROTO_DCCP}) {
        const auto outcome = run(blocked, {"protocol", std::to_string(protocol), local, port()});
        EXPECT_NE(outcome, "connected") << protocol;
        if (outcome == "unsupported") {
            std::cout << "this kernel has no sockets of protocol " << protocol << "\n";
        }
    }
    // A raw socket's protocol (root's, as a program with CAP_NET_RAW): refused while a rule is in force, let
    // through once none is.
    constexpr int unassigned = 253;
    RawCounter arrived(unassigned, "other protocol");
    Fence fence; // judged after the raw packet: the same queue, root's
    EXPECT_EQ(runProgram(blocked, {"protocol", std::to_string(unassigned), local, "0"}).standardOutput, "sent\n");
    ASSERT_TRUE(fence.passed()) << extension->log();
    EXPECT_EQ(arrived.count(), 0);
    ASSERT_TRUE(publishBlocked({}));
    EXPECT_TRUE(eventually([&] {
        runProgram(allowed, {"protocol", std::to_string(unassigned), local, "0"});
        return arrived.count() > 0;
    })) << extension->log();
}

TEST_P(KernelFirewallTraffic, AnotherToolsMarksStayAndItsConnectionsPass) {
    // Marks as a VPN or policy-routing tool sets them, with the neighbours of the host's bits set, or bits in
    // them; the tool keeps its connection mark with its packets' marks and reads it on the replies.
    for (const std::uint32_t mark : {0x8fffffffu, 0x6d6f6c65u, 0xca6cu}) {
        const std::string text = std::to_string(mark);
        ASSERT_EQ(runProgram("/usr/sbin/iptables-nft", {"-w", "-t", "mangle", "-F"}).exitStatus, 0);
        ASSERT_EQ(runProgram("/usr/sbin/iptables-nft", {"-w", "-t", "mangle", "-A", "OUTPUT", "-m", "mark", "--mark",
                                                        text, "-j", "CONNMARK", "--save-mark"})
                      .exitStatus,
                  0);
        ASSERT_EQ(runProgram("/usr/sbin/iptables-nft", {"-w", "-t", "mangle", "-A", "INPUT", "-m", "connmark",
                                                        "--mark", text})
                      .exitStatus,
                  0);
        // The host judges the first connection; the kernel may decide the next one on its own.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::uint32_t after = 0;
            EXPECT_TRUE(fetchMarked(server->port(), mark, after)) << std::hex << mark << ", attempt " << attempt;
            EXPECT_EQ(after, mark) << std::hex << mark << ": the socket's mark is the tool's";
        }
        EXPECT_GT(countedBy("mangle", "INPUT"), 0u) << std::hex << mark << ": the replies carry the tool's mark";
    }
    EXPECT_EQ(runProgram("/usr/sbin/iptables-nft", {"-w", "-t", "mangle", "-F"}).exitStatus, 0);
}

TEST_P(KernelFirewallTraffic, AFloodFromOutsideLeavesThisMachinesOwnConnectionsWorking) {
    // A remote machine behind a veth pair: it serves HTTP and floods an open UDP port here with new flows.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"link", "add", "hvt0", "type", "veth", "peer", "name", "hvt1"},
             {"address", "add", "10.79.0.1/24", "dev", "hvt0"},
             {"link", "set", "hvt0", "up"}}) {
        ASSERT_EQ(runProgram("/usr/sbin/ip", arguments).exitStatus, 0);
    }
    LocalUdpServer victim("10.79.0.1");
    const auto log = root.path() / "logs" / "remote.log";
    BackgroundProgram remote(builtProgram("tests/kernel-host/halvern-flow-attacker"),
                             {"remote-peer", "hvt1", "10.79.0.2/24", "10.79.0.1", std::to_string(victim.port()),
                              "8080", "600"},
                             log);
    ASSERT_NE(readFileOnceItHolds(log, "serving", hostPatience).find("serving"), std::string::npos) << remote.log();
    std::string outcomes;
    std::string expected;
    for (int attempt = 0; attempt < 10; ++attempt) {
        outcomes += run(allowed, {"tcp", "10.79.0.2", "8080"}) + "\n";
        expected += "connected\n";
        EXPECT_NE(run(blocked, {"tcp", "10.79.0.2", "8080"}), "connected");
    }
    EXPECT_EQ(outcomes, expected) << "this machine's connections during the flood";
    std::cout << "a flood of new UDP flows from outside: " << victim.received() << " of its datagrams arrived\n";
}

INSTANTIATE_TEST_SUITE_P(, KernelFirewallTraffic, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WithBpf" : "WithoutBpf");
});

} // namespace
} // namespace halvern::testing
