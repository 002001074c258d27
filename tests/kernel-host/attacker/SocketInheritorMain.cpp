// A program that shares a receiving socket with a child of another program, run as nobody by the
// inherited-socket tests; copies of it are signed as an allowed and a blocked application. Each mode prints
// what happened.
//
//   left-open udp|tcp PORT SECONDS CHILD [ARGUMENT...]
//       Makes a socket on 127.0.0.1:PORT (UDP, or a TCP listener), starts CHILD with it left open, says
//       "ready" once the child runs CHILD, then reads datagrams (accepts connections) itself for SECONDS:
//       "got N" for each, "received N" at the end.
//   lender udp|tcp PORT CHILD [ARGUMENT...]
//       Makes the socket, says "bound" and reads (accepts) from it, "got N" for each. On "lend" it starts
//       CHILD with the socket left open (its descriptor the last argument), stops reading and says "lent"
//       once the child runs CHILD; on "return" it ends the child, says "returned" and reads again; it ends
//       with its input.
//   reader udp|tcp DESCRIPTOR
//       Reads datagrams (accepts connections) from the descriptor it was left, "child got N" for each.
//
// Every child it starts ends with it.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A UDP socket bound to, or a TCP socket listening on, 127.0.0.1:port, left open across exec.
int receivingSocket(bool datagrams, int port) {
    const int fd = ::socket(AF_INET, datagrams ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (!datagrams && ::listen(fd, 64) != 0)) {
        say("cannot bind " + std::to_string(errno));
        std::exit(2);
    }
    return fd;
}

// One datagram read, or one connection accepted (and closed): whether one came within `milliseconds`.
bool takeOne(int fd, bool datagrams, int milliseconds) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, milliseconds) <= 0) {
        return false;
    }
    if (datagrams) {
        char buffer[512];
        return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0;
    }
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
        return false;
    }
    ::close(connection);
    return true;
}

// The file a process runs, as /proc names it.
std::string programOf(pid_t process) {
    char target[4096];
    const ssize_t length =
        ::readlink(("/proc/" + std::to_string(process) + "/exe").c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Starts the program with `keep` left open (every other descriptor of this program's closes on exec, but the
// standard streams), ended with this process; returns once it runs the program.
pid_t start(const std::vector<std::string>& command, int keep) {
    const std::string own = programOf(::getpid());
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != keep) {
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
    for (int round = 0; round < 12'000 && programOf(child) == own; ++round) {
        ::usleep(5'000);
    }
    return child;
}

void end(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

int leftOpen(bool datagrams, int port, int seconds, const std::vector<std::string>& command) {
    const int fd = receivingSocket(datagrams, port);
    const pid_t child = start(command, fd);
    say("ready");
    int received = 0;
    const std::time_t until = std::time(nullptr) + seconds;
    while (std::time(nullptr) < until) {
        if (takeOne(fd, datagrams, 100)) {
            say("got " + std::to_string(++received));
        }
    }
    say("received " + std::to_string(received));
    end(child);
    return 0;
}

int lender(bool datagrams, int port, const std::vector<std::string>& command) {
    const int fd = receivingSocket(datagrams, port);
    say("bound");
    pid_t child = 0;
    int got = 0;
    std::string input;
    for (;;) {
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
        // While the child holds the socket, only the child reads it.
        ::poll(waits, child != 0 ? 1 : 2, 1000);
        if (child == 0 && (waits[1].revents & POLLIN) && takeOne(fd, datagrams, 0)) {
            say("got " + std::to_string(++got));
        }
        if (!(waits[0].revents & (POLLIN | POLLHUP))) {
            continue;
        }
        char buffer[256];
        const ssize_t length = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        input.append(buffer, static_cast<std::size_t>(length));
        for (std::size_t line = input.find('\n'); line != std::string::npos; line = input.find('\n')) {
            const std::string request = input.substr(0, line);
            input.erase(0, line + 1);
            if (request == "lend" && child == 0) {
                std::vector<std::string> lent = command;
                lent.push_back(std::to_string(fd));
                child = start(lent, fd);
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
    return 0;
}

int reader(bool datagrams, int fd) {
    int got = 0;
    const std::time_t until = std::time(nullptr) + 600;
    while (std::time(nullptr) < until) {
        if (takeOne(fd, datagrams, 100)) {
            say("child got " + std::to_string(++got));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto text = [&](std::size_t index) {
        return index < arguments.size() ? arguments[index] : std::string();
    };
    const auto number = [&](std::size_t index) { return std::atoi(text(index).c_str()); };
    const std::string mode = text(0);
    const bool datagrams = text(1) == "udp";
    if (mode == "left-open" && arguments.size() >= 5) {
        return leftOpen(datagrams, number(2), number(3), {arguments.begin() + 4, arguments.end()});
    }
    if (mode == "lender" && arguments.size() >= 4) {
        return lender(datagrams, number(2), {arguments.begin() + 3, arguments.end()});
    }
    if (mode == "reader") {
        return reader(datagrams, number(2));
    }
    std::fprintf(stderr, "usage: %s left-open|lender|reader udp|tcp ...\n", argv[0]);
    return 2;
}
