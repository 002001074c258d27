#include "platform/files/FileIdentity.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/SocketCensus.h"
#include "tests/support/Spawn.h"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

std::uint64_t inodeOf(int descriptor) {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 ? status.st_ino : 0;
}

int udpSocket(int flags) {
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | flags, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return descriptor;
}

// An exec closes the close-on-exec descriptors a moment after the task has its new program's memory: while it
// does (here made long: the exec first deletes the many timers the child made), a census must not list such a
// descriptor as held by the new program, which never gets it. The one the exec keeps is the new program's.
TEST(SocketCensus, ADescriptorAnExecClosesIsNeverHeldByTheNewProgram) {
    std::string refused;
    const auto cookie = networkNamespaceCookie();
    const auto census = cookie ? SocketCensus::attach(*cookie, refused) : nullptr;
    if (!census) {
        GTEST_SKIP() << "the kernel takes no BPF programs here: " << refused;
    }
    const auto sleep = files::identityAt(AT_FDCWD, "/bin/sleep");
    ASSERT_TRUE(sleep);
    // The sockets go however the test ends, and so does the child (it is killed and reaped).
    struct Socket {
        const int descriptor;
        ~Socket() { ::close(descriptor); }
    } const closed{udpSocket(SOCK_CLOEXEC)}, kept{udpSocket(0)};
    ASSERT_GE(closed.descriptor, 0);
    ASSERT_GE(kept.descriptor, 0);
    const std::uint64_t closedInode = inodeOf(closed.descriptor);
    const std::uint64_t keptInode = inodeOf(kept.descriptor);

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const auto child = testing::ChildProcess::forked([&] {
        sigevent event{};
        event.sigev_notify = SIGEV_NONE;
        for (int made = 0; made < 200000; ++made) {
            int timer = 0;
            if (::syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) != 0) {
                break;
            }
        }
        const char go = 1;
        [[maybe_unused]] const auto written = ::write(ready[1], &go, 1);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        return false;
    });
    ::close(ready[1]);
    char go = 0;
    const auto heard = ::read(ready[0], &go, 1);
    ::close(ready[0]);
    ASSERT_EQ(heard, 1);

    int newProgramHoldsClosed = 0;
    bool newProgramHoldsKept = false;
    for (int pass = 0; pass < 20000 && !newProgramHoldsKept; ++pass) {
        ASSERT_TRUE(census->pass([&](std::uint64_t inode, const SocketHolder& holder) {
            if (holder.pid != child.pid() || !(holder.program == *sleep)) {
                return;
            }
            newProgramHoldsClosed += inode == closedInode;
            newProgramHoldsKept = newProgramHoldsKept || inode == keptInode;
        }));
    }
    EXPECT_TRUE(newProgramHoldsKept) << "the exec ended within the passes";
    EXPECT_EQ(newProgramHoldsClosed, 0);
}

} // namespace
} // namespace halvern::netfilter::kernel
