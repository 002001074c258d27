#include "platform/files/FileIdentity.h"
#include "platform/netfilter/kernel/ExecPrograms.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/ProcessIndex.h"
#include "platform/netfilter/kernel/ProcessStarts.h"
#include "platform/netfilter/kernel/SocketDelivery.h"
#include "platform/netfilter/kernel/SocketHolders.h"
#include "tests/support/Eventually.h"
#include "tests/support/Spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

// The kernel's programs that keep sockets' records, acting in this process's network namespace.
struct Records {
    std::unique_ptr<ExecPrograms> execs;
    std::unique_ptr<ProcessStarts> starts;
    std::unique_ptr<SocketDelivery> delivery;
    std::string refused;

    Records() {
        const auto cookie = networkNamespaceCookie();
        execs = cookie ? ExecPrograms::create(refused) : nullptr;
        starts = execs ? ProcessStarts::attach(*cookie, refused, {}, execs.get()) : nullptr;
        delivery = starts ? SocketDelivery::attach(*cookie, -1, refused, execs.get()) : nullptr;
    }
};

struct Socket {
    int descriptor = -1;
    std::uint16_t port = 0;
    ~Socket() { ::close(descriptor); }
};

// A UDP socket bound to a port of loopback, made now.
Socket boundSocket(int flags) {
    Socket made{::socket(AF_INET, SOCK_DGRAM | flags, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(made.descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(made.descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    made.port = ntohs(address.sin_port);
    return made;
}

FlowTuple tupleOf(const Socket& socket) {
    FlowTuple tuple;
    tuple.protocol = IPPROTO_UDP;
    tuple.local = IpAddress{AF_INET, {127, 0, 0, 1}};
    tuple.remote = tuple.local;
    tuple.localPort = socket.port;
    tuple.remotePort = 9;
    return tuple;
}

std::vector<files::FileIdentity> programsOf(const HolderRecord& record) {
    std::vector<files::FileIdentity> programs;
    for (const RecordedHolder& holder : record.holders) {
        programs.push_back(holder.program);
    }
    return programs;
}

// A socket's record names its maker from its creation on, and every program that came to hold it since: a child
// that kept it across an exec is on it as soon as it has exec'd, before it reads anything, and stays on it
// after it has let go of the socket.
TEST(SocketRecords, ASocketsRecordNamesItsMakerAndEveryProgramThatCameToHoldIt) {
    Records kernel;
    if (!kernel.delivery) {
        GTEST_SKIP() << "the kernel takes no BPF programs here: " << kernel.refused;
    }
    SocketDiagnostics diagnostics;
    ProcessIndex processes;
    KernelSocketHolders holders(*kernel.delivery, processes);
    const Socket socket = boundSocket(0);
    const auto self = files::identityAt(AT_FDCWD, "/proc/self/exe");
    const auto sleep = files::identityAt(AT_FDCWD, "/bin/sleep");
    ASSERT_TRUE(self && sleep);

    const auto found = diagnostics.find(tupleOf(socket));
    ASSERT_TRUE(found);
    const auto made = kernel.delivery->recordOf(found->cookie);
    ASSERT_TRUE(made) << "the socket has its record from its creation on";
    EXPECT_EQ(programsOf(*made), (std::vector<files::FileIdentity>{*self}));

    {
        testing::ChildProcess child("/bin/sleep", {"30"});
        std::optional<HolderRecord> record;
        ASSERT_TRUE(testing::eventually([&] {
            const auto now = diagnostics.find(tupleOf(socket));
            record = now ? holders.recordOf(*now) : std::nullopt;
            return record && record->holders.size() == 2;
        })) << "the child that exec'd sleep holding the socket";
        EXPECT_EQ(programsOf(*record), (std::vector<files::FileIdentity>{*self, *sleep}));
    }
    const auto after = diagnostics.find(tupleOf(socket));
    ASSERT_TRUE(after);
    EXPECT_EQ(programsOf(*holders.recordOf(*after)), (std::vector<files::FileIdentity>{*self, *sleep}))
        << "a program that let go of it stays on its record";
}

} // namespace
} // namespace halvern::netfilter::kernel
