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


// A child shares its parent's sockets between its fork and its exec: one the parent was seen holding stays the
// parent's when the child is looked into, and a child seen holding one first, once it has closed its copy, is no
// longer taken for its holder, while it runs.
TEST(ProcessIndex, AChildSharingItsParentsSocketsForAMomentKeepsNoneOfThem) {
    ProcessIndex index;
    index.refresh();
    const int shared = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(index.ownerOf(inodeOf(shared)), ::getpid());
    int ready[2];
    int closed[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(closed), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::uint64_t own = inodeOf(::socket(AF_INET, SOCK_DGRAM, 0));
        [[maybe_unused]] auto written = ::write(ready[1], &own, sizeof own);
        char byte = 0;
        [[maybe_unused]] auto read = ::read(closed[0], &byte, 1);
        ::close(shared);
        written = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    std::uint64_t childsOwn = 0;
    ASSERT_EQ(::read(ready[0], &childsOwn, sizeof childsOwn), static_cast<ssize_t>(sizeof childsOwn));
    EXPECT_EQ(index.ownerOf(childsOwn), child); // the child looked into
    EXPECT_EQ(index.ownerOf(inodeOf(shared)), ::getpid());
    // An index made now looks into the newest process first, and finds the child holding it.
    ProcessIndex madeAfterTheFork;
    madeAfterTheFork.refresh();
    EXPECT_EQ(madeAfterTheFork.ownerOf(inodeOf(shared)), child);

    char byte = 0;
    ASSERT_EQ(::write(closed[1], &byte, 1), 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(madeAfterTheFork.ownerOf(inodeOf(shared)), ::getpid());
    EXPECT_EQ(index.ownerOf(inodeOf(shared)), ::getpid());

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (const int fd : {shared, ready[0], ready[1], closed[0], closed[1]}) {
        ::close(fd);
    }
}

} // namespace
} // namespace halvern::netfilter::kernel
