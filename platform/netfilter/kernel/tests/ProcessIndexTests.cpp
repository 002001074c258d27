#include "platform/netfilter/kernel/ProcessIndex.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

std::uint64_t inodeOf(int fd) {
    struct stat status {};
    ::fstat(fd, &status);
    return status.st_ino;
}

TEST(ProcessIndex, FindsTheProcessHoldingASocketAndForgetsItWhenTheProcessIsGone) {
    ProcessIndex index;
    index.refresh();
    const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(index.ownerOf(inodeOf(own)), ::getpid()) << "a socket opened after the index was made";

    // A socket of a process started after the index was made, held only by it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        const std::uint64_t inode = inodeOf(socket);
        [[maybe_unused]] const auto written = ::write(ready[1], &inode, sizeof inode);
        ::pause();
        ::_exit(0);
    }
    std::uint64_t inode = 0;
    ASSERT_EQ(::read(ready[0], &inode, sizeof inode), static_cast<ssize_t>(sizeof inode));
    EXPECT_EQ(index.ownerOf(inode), child);
    EXPECT_EQ(index.ownerOf(inode), child);
    EXPECT_GE(index.statistics().hits, 1u);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(index.ownerOf(inode)) << "the socket went with its process";
    ::close(own);
    ::close(ready[0]);
    ::close(ready[1]);
}

} // namespace
} // namespace halvern::netfilter::kernel
