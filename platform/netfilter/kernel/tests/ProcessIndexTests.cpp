#include "platform/netfilter/kernel/ProcessIndex.h"

#include "platform/netfilter/kernel/ProcessWalk.h"
#include "platform/netfilter/kernel/SocketHolderRecord.h"

#include "tests/support/Eventually.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

using testing::eventually;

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

// Children ended when the test ends, however it ends.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (const pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The program a process runs, as the census names it.
files::FileIdentity programOf(pid_t pid) {
    struct stat status {};
    ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &status);
    return files::identityOf(status);
}

// Every program holding a socket is listed, one process of each: this one and a forked copy of it count once, a
// child that exec'd another program with the socket kept counts apart; a listed holder that has let go of it or
// exec'd another program since is seen at the next look.
TEST(ProcessIndex, EveryProgramHoldingASocketIsListedOnceEach) {
    const int shared = ::socket(AF_INET, SOCK_DGRAM, 0); // kept across exec
    const std::uint64_t inode = inodeOf(shared);
    Children children;
    const pid_t copy = ::fork();
    if (copy == 0) {
        ::pause();
        ::_exit(0);
    }
    children.pids.push_back(copy);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Runs sleep once told to, the socket kept open; its other descriptors close.
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(go[0], &byte, 1);
        ::execl("/usr/bin/sleep", "sleep", "600", nullptr);
        ::_exit(1);
    }
    children.pids.push_back(child);
    ProcessIndex index;
    const auto own = programOf(::getpid());
    const auto holders = index.holdersOf(inode);
    ASSERT_TRUE(holders);
    EXPECT_EQ(*holders, (std::vector<SocketHolder>{{::getpid(), ::getpid(), shared, own}}))
        << "one program, three processes";

    char byte = 0;
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    ASSERT_TRUE(eventually([&] { return programOf(child) != own; }));
    // A listed holder still holds it and runs its program: the census stands, for its age.
    std::optional<std::vector<SocketHolder>> later;
    ASSERT_TRUE(eventually([&] {
        later = index.holdersOf(inode);
        return later && later->size() == 2;
    })) << "sleep is seen within the census's age";
    EXPECT_EQ((*later)[0].pid, ::getpid());
    EXPECT_EQ((*later)[1], (SocketHolder{child, child, shared, programOf(child)}));

    // The listed process of this program lets go of it: the forked copy still holds it, and is found.
    const int moved = ::dup(shared);
    ::close(shared);
    ASSERT_TRUE(eventually([&] {
        later = index.holdersOf(inode);
        return later.has_value();
    }));
    std::vector<pid_t> pids;
    for (const auto& holder : *later) {
        pids.push_back(holder.pid);
    }
    EXPECT_TRUE(pids == (std::vector<pid_t>{::getpid(), child}) || pids == (std::vector<pid_t>{copy, child}))
        << "this program still holds it, by another descriptor or in its copy";
    ::close(moved);
    ::close(go[0]);
    ::close(go[1]);
}

// A census is used while it is young and the processes it names still hold the socket; a new one is taken then,
// but not sooner after the last than a few times as long as that took: until then the holders cannot be told.
TEST(ProcessIndex, ACensusIsTakenAgainOnlyWhenItMustAndNotTooSoon) {
    double now = 1000;
    int passes = 0;
    std::vector<std::pair<std::uint64_t, SocketHolder>> processes;
    const auto pass = [&](const std::function<void(std::uint64_t, const SocketHolder&)>& found) {
        ++passes;
        now += 0.01; // each pass takes 10 ms
        for (const auto& [inode, holder] : processes) {
            found(inode, holder);
        }
        return true;
    };
    // Processes that do not exist: the look at a listed one finds it gone.
    ProcessIndex index("/proc", [&] { return now; }, pass);
    const SocketHolder first{INT_MAX - 1, INT_MAX - 1, 3, {1, 1}};
    processes = {{7, first}};
    ASSERT_EQ(index.listedHoldersOf(7), (std::vector<SocketHolder>{first}));
    EXPECT_EQ(passes, 1);
    const SocketHolder other{INT_MAX - 2, INT_MAX - 2, 4, {1, 2}};
    processes = {{7, first}, {7, other}, {7, SocketHolder{INT_MAX - 3, INT_MAX - 3, 5, {1, 1}}}};
    EXPECT_EQ(index.listedHoldersOf(7), (std::vector<SocketHolder>{first})) << "the census is young";
    EXPECT_EQ(index.listedHoldersOf(8), (std::vector<SocketHolder>{})) << "not listed by a young census";
    EXPECT_FALSE(index.holdersOf(7)) << "its holder has gone, and a new census is due too soon";
    EXPECT_EQ(index.statistics().censusWaits, 1u);
    now += 0.04;
    EXPECT_EQ(index.holdersOf(9), (std::vector<SocketHolder>{})) << "after a new census, no process holds it";
    EXPECT_EQ(passes, 2);
    now += ProcessIndex::censusAge;
    EXPECT_EQ(index.listedHoldersOf(7), (std::vector<SocketHolder>{first, other})) << "an old census is taken anew";
    EXPECT_EQ(passes, 3);
}

// A pass that lists every namespace's sockets (a walk over /proc) counts a user's share over the host's
// alone: a user's crowd of sockets elsewhere, past its share, leaves what it holds here nameable, and however
// large, leaves another user's nameable; past its share here, it cannot all be named. Where the host's
// listing is not whole, every socket counts, as for a pass that lists the host's alone.
TEST(ProcessIndex, OnlyTheHostsSocketsCountTowardsAUsersShare) {
    struct Case {
        const char* name;
        std::size_t elsewhere;  // the crowd's sockets of other namespaces
        std::size_t here;       // and of the host's
        std::uint32_t receiver; // the user holding the socket asked about
        bool listingWhole;
        bool nameable;
    };
    constexpr std::uint32_t crowd = 65534;
    const Case cases[] = {
        {"a crowd in another namespace", CENSUS_USER_SHARE + 100, 10, crowd, true, true},
        {"a crowd in another namespace past the census's capacity, another user's socket",
         ProcessIndex::censusCapacity + 100, 10, 1000, true, true},
        {"a crowd in the host's namespace", 0, CENSUS_USER_SHARE + 100, crowd, true, false},
        {"a crowd elsewhere, the host's listing cut short", CENSUS_USER_SHARE + 100, 10, crowd, false, false},
    };
    for (const Case& test : cases) {
        constexpr std::uint64_t asked = 7;
        const SocketHolder receiver{INT_MAX - 1, INT_MAX - 1, 3, {1, 1}, test.receiver};
        // The crowd's own user's socket is found before the crowd, another user's after it.
        const auto pass = [&](const std::function<void(std::uint64_t, const SocketHolder&)>& found) {
            if (test.receiver == crowd) {
                found(asked, receiver);
            }
            for (std::size_t i = 0; i < test.here + test.elsewhere; ++i) {
                found(1000 + i, SocketHolder{INT_MAX - 2, INT_MAX - 2, 4, {1, 2}, crowd});
            }
            if (test.receiver != crowd) {
                found(asked, receiver);
            }
            return true;
        };
        ProcessIndex index("/proc", [] { return 1000.0; }, pass);
        index.useHostSockets([&](std::vector<std::uint64_t>& inodes) {
            inodes.push_back(asked);
            for (std::size_t i = 0; i < test.here; ++i) {
                inodes.push_back(1000 + test.elsewhere + i);
            }
            return test.listingWhole;
        });
        const auto holders = index.listedHoldersOf(asked);
        ASSERT_TRUE(holders) << test.name;
        const std::vector<SocketHolder> nameable{receiver};
        const std::vector<SocketHolder> notAllNamed{receiver, SocketHolder{}};
        EXPECT_EQ(*holders, test.nameable ? nameable : notAllNamed) << test.name;
    }
}

// A thread whose descriptor table is its own (made without CLONE_FILES, or the process's first thread having
// exited) holds sockets the process's own table does not show: they are found too, as the process's.
TEST(ProcessIndex, ASocketInAThreadsOwnDescriptorTableIsFound) {
    for (const bool firstThreadExits : {false, true}) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            static int report = -1;
            static bool exits = false;
            report = ready[1];
            exits = firstThreadExits;
            static char stack[64 * 1024];
            const auto thread = [](void*) -> int {
                const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
                const std::uint64_t found[2] = {inodeOf(socket), static_cast<std::uint64_t>(::gettid())};
                [[maybe_unused]] const auto written = ::write(report, found, sizeof found);
                for (;;) {
                    ::pause();
                }
            };
            // Without CLONE_FILES: the thread's table is a copy of this one's, and what it opens is its own.
            const int flags = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
            if (::clone(thread, stack + sizeof stack, flags, nullptr) < 0) {
                ::_exit(1);
            }
            if (exits) {
                ::syscall(SYS_exit, 0); // this thread alone
            }
            for (;;) {
                ::pause();
            }
        }
        Children children{{child}};
        std::uint64_t found[2] = {};
        ASSERT_EQ(::read(ready[0], found, sizeof found), static_cast<ssize_t>(sizeof found));
        ProcessIndex index;
        std::optional<std::vector<SocketHolder>> holders;
        ASSERT_TRUE(eventually([&] {
            holders = index.holdersOf(found[0]);
            return holders && !holders->empty();
        })) << firstThreadExits;
        EXPECT_EQ(holders->size(), 1u);
        EXPECT_EQ(holders->front().pid, child) << firstThreadExits;
        EXPECT_EQ(holders->front().task, static_cast<pid_t>(found[1])) << firstThreadExits;
        EXPECT_EQ(index.holdersOf(found[0]), holders) << "its holder is still there";
        ::close(ready[0]);
        ::close(ready[1]);
    }
}

// A walk over /proc finds a socket registered in an io_uring ring the process holds a descriptor of, as the
// process's; one it holds through a ring registered with its thread alone is not named by /proc: the process's
// user's holds are then unlisted. One in flight in a Unix socket of its own is read by no one until it is
// received: it blinds nothing, and is found once received.
TEST(ProcessWalk, FindsSocketsInRingsAndTellsOfHoldsItCannotName) {
    for (const std::string way : {"ring", "registered ring", "in flight"}) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
            const std::uint64_t inode = inodeOf(socket);
            if (way == "in flight") {
                int pair[2];
                ::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
                char byte = 'x';
                iovec data{&byte, 1};
                alignas(cmsghdr) char ancillary[CMSG_SPACE(sizeof(int))] = {};
                msghdr message{};
                message.msg_iov = &data;
                message.msg_iovlen = 1;
                message.msg_control = ancillary;
                message.msg_controllen = sizeof ancillary;
                auto* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof socket);
                std::memcpy(CMSG_DATA(header), &socket, sizeof socket);
                ::sendmsg(pair[0], &message, 0);
            } else {
                io_uring_params parameters{};
                const int ring = static_cast<int>(::syscall(SYS_io_uring_setup, 4, &parameters));
                ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQ_RING);
                int files[1] = {socket};
                ::syscall(SYS_io_uring_register, ring, IORING_REGISTER_FILES, files, 1);
                if (way == "registered ring") {
                    io_uring_rsrc_update update{};
                    update.offset = -1U;
                    update.data = static_cast<__u64>(ring);
                    ::syscall(SYS_io_uring_register, ring, IORING_REGISTER_RING_FDS, &update, 1);
                    ::close(ring);
                }
            }
            ::close(socket);
            [[maybe_unused]] const auto written = ::write(ready[1], &inode, sizeof inode);
            ::pause();
            ::_exit(0);
        }
        std::uint64_t inode = 0;
        ASSERT_EQ(::read(ready[0], &inode, sizeof inode), static_cast<ssize_t>(sizeof inode));
        bool held = false;
        bool unlisted = false;
        ASSERT_TRUE(ProcessWalk("/proc")([&](std::uint64_t socket, const SocketHolder& holder) {
            if (holder.pid == child) {
                held = held || (socket == inode && holder.descriptor == -1);
                unlisted = unlisted || socket == 0;
            }
        }));
        EXPECT_EQ(held, way == "ring") << way;
        EXPECT_EQ(unlisted, way == "registered ring") << way;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
    }
}

// A process that has let go of its memory as it exits (its exe link is gone) still lists its descriptors for a
// moment, but reads nothing again: the walk lists none of its holds; one with a program is listed.
TEST(ProcessWalk, AnExitingProcessHoldsNothing) {
    for (const bool exiting : {true, false}) {
        char pattern[] = "/tmp/halvern-proc-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string root = pattern;
        const std::string task = root + "/4321/task/4321";
        ASSERT_EQ(std::system(("mkdir -p " + task + "/fd").c_str()), 0);
        ASSERT_EQ(std::system(("printf 'Name:\\tx\\nUid:\\t1000\\t1000\\t1000\\t1000\\n' > " + root +
                               "/4321/status")
                                  .c_str()),
                  0);
        ASSERT_EQ(::symlink("socket:[4242]", (task + "/fd/3").c_str()), 0);
        if (!exiting) {
            ASSERT_EQ(::symlink("/bin/true", (task + "/exe").c_str()), 0);
        }
        std::vector<std::uint64_t> listed;
        ASSERT_TRUE(ProcessWalk(root)([&](std::uint64_t socket, const SocketHolder& holder) {
            if (holder.pid == 4321) {
                listed.push_back(socket);
            }
        }));
        EXPECT_EQ(listed, exiting ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{4242}) << exiting;
        ASSERT_EQ(std::system(("rm -rf " + root).c_str()), 0);
    }
}

} // namespace
} // namespace halvern::netfilter::kernel
