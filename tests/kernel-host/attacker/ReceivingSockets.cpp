/*
 * Loopback receiving sockets and the children that hold them. A socket is made by receivingSocket,
 * and its arrivals are counted one by one through takeOne, either by readForever for a fixed time
 * or by lendOnRequest, which takes "lend" and "return" lines on standard input. lendOnRequest
 * stops reading while a child lent the socket exists, starting it through the caller's `lend` and
 * killing it through end. start forks and execs a child that keeps only the chosen descriptors and
 * dies with this process.
 */
#include "tests/kernel-host/attacker/ReceivingSockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::testing {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void fail(const std::string& what) {
    say("cannot " + what + " " + std::to_string(errno));
    std::exit(2);
}

int receivingSocket(bool datagrams, int port) {
    // No SOCK_CLOEXEC, so children started with this descriptor in `keep` inherit it.
    const int fd = ::socket(AF_INET, datagrams ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (!datagrams && ::listen(fd, 64) != 0)) {
        fail("bind");
    }
    return fd;
}

bool takeOne(int fd, bool datagrams, int milliseconds) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, milliseconds) <= 0) {
        return false;
    }
    if (datagrams) {
        char buffer[512];
        // MSG_DONTWAIT: if the queue emptied between poll and recv, this returns false instead of
        // blocking.
        return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0;
    }
    // Non-blocking for the same reason; only the connection's arrival counts, so it is closed at
    // once.
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
        return false;
    }
    ::close(connection);
    return true;
}

void readForever(int fd, bool datagrams, const std::string& prefix) {
    int got = 0;
    const std::time_t until = std::time(nullptr) + 600;
    // With 100 ms polls the deadline is checked about ten times a second.
    while (std::time(nullptr) < until) {
        if (takeOne(fd, datagrams, 100)) {
            say(prefix + "got " + std::to_string(++got));
        }
    }
    std::exit(0);
}

void lendOnRequest(int fd, bool datagrams, const std::function<pid_t()>& lend) {
    say("bound");
    pid_t child = 0;
    int got = 0;
    std::string input;
    for (;;) {
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
        // While the child holds the socket, only the child reads it.
        ::poll(waits, child != 0 ? 1 : 2, 1000);
        // Timeout 0, since poll has just reported the socket readable.
        if (child == 0 && (waits[1].revents & POLLIN) && takeOne(fd, datagrams, 0)) {
            say("got " + std::to_string(++got));
        }
        // POLLHUP counts too, so an ended input reaches read, returns 0 and ends the loop.
        if (!(waits[0].revents & (POLLIN | POLLHUP))) {
            continue;
        }
        char buffer[256];
        const ssize_t length = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        input.append(buffer, static_cast<std::size_t>(length));
        // One read may bring several lines or part of one; an unfinished line waits in `input` for
        // the next read.
        for (std::size_t line = input.find('\n'); line != std::string::npos; line = input.find('\n')) {
            const std::string request = input.substr(0, line);
            input.erase(0, line + 1);
            // A "lend" while lent, or a "return" with no child, is ignored.
            if (request == "lend" && child == 0) {
                child = lend();
                say("lent");
            } else if (request == "return" && child != 0) {
                end(child);
                child = 0;
                say("returned");
            }
        }
    }
    if (child != 0) {
        end(child);
    }
}

std::string programOf(pid_t process) {
    char target[4096];
    const ssize_t length =
        ::readlink(("/proc/" + std::to_string(process) + "/exe").c_str(), target, sizeof target);
    // readlink does not terminate the text, so its length bounds the copy; on failure the result
    // is empty.
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

pid_t start(const std::vector<std::string>& command, const std::vector<int>& keep, int* output) {
    int lines[2] = {-1, -1};
    if (output != nullptr && ::pipe(lines) != 0) {
        fail("pipe");
    }
    const std::string own = programOf(::getpid());
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        if (output != nullptr) {
            ::dup2(lines[1], STDOUT_FILENO);
        }
        // Descriptors 0 to 2 stay; every one from 3 to 1023 not in `keep` closes.
        for (int fd = 3; fd < 1024; ++fd) {
            bool kept = false;
            for (const int each : keep) {
                kept = kept || each == fd;
            }
            if (!kept) {
                ::close(fd);
            }
        }
        std::vector<char*> arguments;
        for (const auto& argument : command) {
            arguments.push_back(const_cast<char*>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    if (output != nullptr) {
        ::close(lines[1]);
        *output = lines[0];
    } else {
        // Polls every 5 ms for at most 12000 rounds (60 s) until /proc names another file. A child
        // that failed to exec exits, its link reads as empty, and the loop ends too.
        for (int round = 0; round < 12'000 && programOf(child) == own; ++round) {
            ::usleep(5'000);
        }
    }
    return child;
}

void end(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

} // namespace halvern::testing
