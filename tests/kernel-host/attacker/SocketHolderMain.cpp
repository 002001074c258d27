// A program that holds a receiving socket in every way a process can, run as nobody by the socket-hold tests;
// copies of it are signed as an allowed and a blocked application. Each mode prints what happened.
//
//   hide udp|tcp PORT WAY
//       Makes a socket on 127.0.0.1:PORT (UDP, or a TCP listener), starts sleep with it left open, and holds
//       it itself in one WAY: "descriptor" (its own), "ring" (registered in an io_uring ring it holds, its
//       descriptor closed), "registered-ring" (the same, the ring's descriptor closed too: the ring
//       registered with the reading thread), "in-flight" (sent over a Unix socket pair of its own, its
//       descriptor closed; taken back on "take"), "thread" (held by a thread with a descriptor table of its
//       own, the first thread's copy closed). Says "ready", then reads datagrams (accepts connections)
//       through it: "got N" for each.
//   lend udp|tcp PORT WAY PROGRAM...
//       Makes the socket, says "bound" and reads (accepts) from it, "got N" for each. On "lend" it stops
//       reading, starts PROGRAM (a copy of this program) and gives it the socket in one WAY: "inherit" (left
//       open across its exec), "scm" (sent over a Unix socket with SCM_RIGHTS), "pidfd" (PROGRAM takes a copy
//       with pidfd_getfd); says "lent" once PROGRAM holds it. On "return" it ends PROGRAM, says "returned"
//       and reads again.
//   take udp|tcp WAY ARGUMENT...
//       PROGRAM's mode: comes to hold the socket (inherit: ARGUMENT is its descriptor; scm: the Unix socket's
//       descriptor; pidfd: the lender's pid and the socket's descriptor there), says "holding", then reads
//       it: "child got N" for each.
//   converse PORT SERVER COUNT reuseaddr|reuseport connected|unconnected
//       A UDP socket bound to 127.0.0.1:PORT (with SO_REUSEADDR, and SO_REUSEPORT if asked), connected to
//       127.0.0.1:SERVER or sending to it, sends COUNT requests, one every 20 ms, each waiting 200 ms at most
//       for its answer; says "talking" once its first was answered and "answered N" at the end.
//   ride PORT SERVER reuseaddr|reuseport connected|unconnected
//       Binds a UDP socket to the same address and port, connects it to the same server (if asked) and sends
//       nothing; says "riding", then reads: "got N" for each datagram.
//   crowd unix|udp COUNT PROCESSES
//       Holds COUNT sockets in PROCESSES processes of its own (Unix socket pairs, or UDP sockets), each
//       raising its limit of descriptors as far as it may; says "crowded N" once they hold N together.
//
// Every process it starts ends with it.
#include "tests/kernel-host/attacker/DescriptorPassing.h"
#include "tests/kernel-host/attacker/ReceivingSockets.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using halvern::testing::end;
using halvern::testing::fail;
using halvern::testing::readForever;
using halvern::testing::receivingSocket;
using halvern::testing::say;
using halvern::testing::start;
using halvern::testing::takeOne;

// Waits for a line starting with `prefix` on a child's output (a minute at most); whether it came.
bool awaitLine(int output, const std::string& prefix) {
    std::string text;
    const std::time_t until = std::time(nullptr) + 60;
    while (std::time(nullptr) < until) {
        pollfd wait{output, POLLIN, 0};
        if (::poll(&wait, 1, 1000) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t length = ::read(output, buffer, sizeof buffer);
        if (length <= 0) {
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(length));
        for (std::size_t line = text.find('\n'); line != std::string::npos; line = text.find('\n')) {
            if (text.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
            text.erase(0, line + 1);
        }
    }
    return false;
}

// Passes the child's output on as its own lines, in a process of its own.
void relay(int output) {
    if (::fork() == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        char buffer[256];
        for (ssize_t length; (length = ::read(output, buffer, sizeof buffer)) > 0;) {
            [[maybe_unused]] const auto written =
                ::write(STDOUT_FILENO, buffer, static_cast<std::size_t>(length));
        }
        ::_exit(0);
    }
}

int receiveDescriptor(int channel) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char ancillary[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = ancillary;
    message.msg_controllen = sizeof ancillary;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const auto* header = CMSG_FIRSTHDR(&message);
    int fd = -1;
    if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
    return fd;
}

// An io_uring ring, one operation at a time, used through its descriptor or (once registered and closed)
// through the index it is registered at with the thread.
class Ring {
public:
    Ring() {
        io_uring_params parameters{};
        fd = static_cast<int>(::syscall(SYS_io_uring_setup, 4, &parameters));
        if (fd < 0) {
            fail("set up a ring");
        }
        const std::size_t ringSize =
            std::max(parameters.sq_off.array + parameters.sq_entries * sizeof(unsigned),
                     parameters.cq_off.cqes + parameters.cq_entries * sizeof(io_uring_cqe));
        auto* rings = static_cast<char*>(::mmap(nullptr, ringSize, PROT_READ | PROT_WRITE,
                                                MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING));
        sqes = static_cast<io_uring_sqe*>(::mmap(nullptr, parameters.sq_entries * sizeof(io_uring_sqe),
                                                 PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                                                 IORING_OFF_SQES));
        if (rings == MAP_FAILED || sqes == MAP_FAILED) {
            fail("map a ring");
        }
        sqTail = reinterpret_cast<unsigned*>(rings + parameters.sq_off.tail);
        sqMask = *reinterpret_cast<unsigned*>(rings + parameters.sq_off.ring_mask);
        sqArray = reinterpret_cast<unsigned*>(rings + parameters.sq_off.array);
        cqHead = reinterpret_cast<unsigned*>(rings + parameters.cq_off.head);
        cqTail = reinterpret_cast<unsigned*>(rings + parameters.cq_off.tail);
        cqMask = *reinterpret_cast<unsigned*>(rings + parameters.cq_off.ring_mask);
        cqes = reinterpret_cast<io_uring_cqe*>(rings + parameters.cq_off.cqes);
    }

    // Registers the file as the ring's file 0.
    void registerFile(int file) {
        if (::syscall(SYS_io_uring_register, fd, IORING_REGISTER_FILES, &file, 1) != 0) {
            fail("register a file");
        }
    }

    // Registers the ring with this thread and closes its descriptor: the ring is held through the thread
    // alone.
    void holdThroughThread() {
        io_uring_rsrc_update update{};
        update.offset = -1U;
        update.data = static_cast<__u64>(fd);
        if (::syscall(SYS_io_uring_register, fd, IORING_REGISTER_RING_FDS, &update, 1) != 1) {
            fail("register the ring");
        }
        ::close(fd);
        fd = static_cast<int>(update.offset);
        registered = true;
    }

    // Reads one datagram (accepts one connection, closed at once) from registered file 0; its result.
    int takeOne(bool datagrams) {
        const unsigned tail = __atomic_load_n(sqTail, __ATOMIC_ACQUIRE);
        io_uring_sqe& entry = sqes[tail & sqMask];
        std::memset(&entry, 0, sizeof entry);
        entry.opcode = datagrams ? IORING_OP_RECV : IORING_OP_ACCEPT;
        entry.fd = 0;
        entry.flags = IOSQE_FIXED_FILE;
        if (datagrams) {
            entry.addr = reinterpret_cast<__u64>(buffer);
            entry.len = sizeof buffer;
        }
        sqArray[tail & sqMask] = tail & sqMask;
        __atomic_store_n(sqTail, tail + 1, __ATOMIC_RELEASE);
        const unsigned flags = IORING_ENTER_GETEVENTS | (registered ? IORING_ENTER_REGISTERED_RING : 0);
        if (::syscall(SYS_io_uring_enter, fd, 1, 1, flags, nullptr, 0) < 0) {
            fail("submit");
        }
        const unsigned head = __atomic_load_n(cqHead, __ATOMIC_ACQUIRE);
        while (__atomic_load_n(cqTail, __ATOMIC_ACQUIRE) == head) {
        }
        const int result = cqes[head & cqMask].res;
        __atomic_store_n(cqHead, head + 1, __ATOMIC_RELEASE);
        if (!datagrams && result >= 0) {
            ::close(result);
        }
        return result;
    }

private:
    int fd = -1;
    bool registered = false;
    io_uring_sqe* sqes = nullptr;
    unsigned* sqTail = nullptr;
    unsigned sqMask = 0;
    unsigned* sqArray = nullptr;
    unsigned* cqHead = nullptr;
    unsigned* cqTail = nullptr;
    unsigned cqMask = 0;
    io_uring_cqe* cqes = nullptr;
    char buffer[512] = {};
};

// Holds the socket through a thread whose descriptor table is its own: the first thread closes its copy.
[[noreturn]] void holdThroughThread(int fd, bool datagrams) {
    static int socket = -1;
    static bool readsDatagrams = false;
    static int unshared[2] = {-1, -1};
    socket = fd;
    readsDatagrams = datagrams;
    if (::pipe(unshared) != 0) {
        fail("make a pipe");
    }
    static char stack[256 * 1024];
    const auto thread = [](void*) -> int {
        ::unshare(CLONE_FILES);
        [[maybe_unused]] const auto written = ::write(unshared[1], "x", 1);
        readForever(socket, readsDatagrams, "");
    };
    const int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
    if (::clone(thread, stack + sizeof stack, flags, nullptr) < 0) {
        fail("start a thread");
    }
    char byte = 0;
    [[maybe_unused]] const auto read = ::read(unshared[0], &byte, 1);
    ::close(fd);
    say("ready");
    for (;;) {
        ::pause();
    }
}

int hide(bool datagrams, int port, const std::string& way) {
    const int fd = receivingSocket(datagrams, port);
    start({"/usr/bin/sleep", "600"}, {fd});
    if (way == "descriptor") {
        say("ready");
        readForever(fd, datagrams, "");
    }
    if (way == "thread") {
        holdThroughThread(fd, datagrams);
    }
    if (way == "ring" || way == "registered-ring") {
        Ring ring;
        ring.registerFile(fd);
        ::close(fd);
        if (way == "registered-ring") {
            ring.holdThroughThread();
        }
        say("ready");
        for (int got = 0;;) {
            if (ring.takeOne(datagrams) >= 0) {
                say("got " + std::to_string(++got));
            }
        }
    }
    if (way == "in-flight") {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0 ||
            !halvern::testing::sendWithDescriptor(pair[0], "x", fd)) {
            fail("send the socket");
        }
        ::close(fd);
        say("ready");
        char request[16];
        [[maybe_unused]] const auto read = ::read(STDIN_FILENO, request, sizeof request); // "take"
        const int taken = receiveDescriptor(pair[1]);
        if (taken < 0) {
            fail("take the socket back");
        }
        say("taken");
        readForever(taken, datagrams, "");
    }
    fail("know the way " + way);
}

int lend(bool datagrams, int port, const std::string& way, const std::vector<std::string>& program) {
    const int fd = receivingSocket(datagrams, port);
    halvern::testing::lendOnRequest(fd, datagrams, [&] {
        std::vector<std::string> command = program;
        command.insert(command.end(), {"take", datagrams ? "udp" : "tcp", way});
        std::vector<int> keep;
        int channel[2] = {-1, -1};
        if (way == "inherit") {
            command.push_back(std::to_string(fd));
            keep.push_back(fd);
        } else if (way == "scm") {
            // The child's end stays open across its exec.
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0 ||
                ::fcntl(channel[0], F_SETFD, FD_CLOEXEC) != 0) {
                fail("make a channel");
            }
            command.push_back(std::to_string(channel[1]));
            keep.push_back(channel[1]);
        } else {
            command.insert(command.end(), {std::to_string(::getpid()), std::to_string(fd)});
        }
        int output = -1;
        const pid_t child = start(command, keep, &output);
        if (way == "scm") {
            ::close(channel[1]);
            if (!halvern::testing::sendWithDescriptor(channel[0], "x", fd)) {
                fail("hand the socket over");
            }
            ::close(channel[0]);
        }
        if (!awaitLine(output, "holding")) {
            fail("see the child hold the socket");
        }
        relay(output);
        ::close(output);
        return child;
    });
    return 0;
}

int take(bool datagrams, const std::string& way, const std::vector<std::string>& arguments) {
    int fd = -1;
    if (way == "inherit" && !arguments.empty()) {
        fd = std::atoi(arguments[0].c_str());
    } else if (way == "scm" && !arguments.empty()) {
        fd = receiveDescriptor(std::atoi(arguments[0].c_str()));
    } else if (way == "pidfd" && arguments.size() >= 2) {
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(arguments[0].c_str()), 0));
        fd = process < 0
                 ? -1
                 : static_cast<int>(::syscall(SYS_pidfd_getfd, process, std::atoi(arguments[1].c_str()), 0));
    }
    if (fd < 0) {
        fail("take the socket");
    }
    say("holding");
    readForever(fd, datagrams, "child ");
}

// A UDP socket on 127.0.0.1:port that shares it as asked, connected to 127.0.0.1:server if asked.
int serverSocket(int port, int server, const std::string& sharing, bool connected) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sharing == "reuseport") {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind");
    }
    address.sin_port = htons(static_cast<std::uint16_t>(server));
    if (connected && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("connect");
    }
    return fd;
}

int converse(int port, int server, int count, const std::string& sharing, bool connected) {
    const int fd = serverSocket(port, server, sharing, connected);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int answered = 0;
    for (int sent = 0; sent < count; ++sent) {
        ::sendto(fd, "question", 8, 0, connected ? nullptr : reinterpret_cast<const sockaddr*>(&to),
                 connected ? 0 : sizeof to);
        if (takeOne(fd, true, 200)) {
            if (++answered == 1) {
                say("talking");
            }
        }
        ::usleep(20'000);
    }
    say("answered " + std::to_string(answered));
    return 0;
}

int ride(int port, int server, const std::string& sharing, bool connected) {
    const int fd = serverSocket(port, server, sharing, connected);
    say("riding");
    readForever(fd, true, "");
}

int crowd(bool pairs, int count, int processes) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int held[2];
    if (::pipe(held) != 0) {
        fail("make a pipe");
    }
    const pid_t parent = ::getpid();
    for (int process = 0; process < processes; ++process) {
        if (::fork() == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(1);
            }
            int made = 0;
            for (int socket = 0; socket < count / processes; socket += pairs ? 2 : 1) {
                int pair[2];
                if (pairs ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0
                          : ::socket(AF_INET, SOCK_DGRAM, 0) < 0) {
                    break;
                }
                made += pairs ? 2 : 1;
            }
            [[maybe_unused]] const auto written = ::write(held[1], &made, sizeof made);
            for (;;) {
                ::pause();
            }
        }
    }
    int total = 0;
    for (int process = 0; process < processes; ++process) {
        int made = 0;
        if (::read(held[0], &made, sizeof made) == sizeof made) {
            total += made;
        }
    }
    say("crowded " + std::to_string(total));
    for (;;) {
        ::pause();
    }
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto text = [&](std::size_t index) {
        return index < arguments.size() ? arguments[index] : std::string();
    };
    const std::string mode = text(0);
    const bool datagrams = text(1) == "udp";
    if (mode == "hide" && arguments.size() == 4) {
        return hide(datagrams, std::atoi(text(2).c_str()), text(3));
    }
    if (mode == "lend" && arguments.size() >= 5) {
        return lend(datagrams, std::atoi(text(2).c_str()), text(3), {arguments.begin() + 4, arguments.end()});
    }
    if (mode == "converse" && arguments.size() == 6) {
        return converse(std::atoi(text(1).c_str()), std::atoi(text(2).c_str()), std::atoi(text(3).c_str()),
                        text(4), text(5) == "connected");
    }
    if (mode == "ride" && arguments.size() == 5) {
        return ride(std::atoi(text(1).c_str()), std::atoi(text(2).c_str()), text(3), text(4) == "connected");
    }
    if (mode == "crowd" && arguments.size() == 4) {
        return crowd(text(1) == "unix", std::atoi(text(2).c_str()), std::atoi(text(3).c_str()));
    }
    if (mode == "take" && arguments.size() >= 3) {
        return take(datagrams, text(2), {arguments.begin() + 3, arguments.end()});
    }
    std::fprintf(stderr, "usage: %s hide|lend|take|converse|ride|crowd ...\n", argv[0]);
    return 2;
}
