// One process of the attack search (tests/kernel-host/AttackSearchTests.cpp), run as nobody: it makes, binds,
// connects, sends on, reads and closes sockets as the test tells it, one operation a line, over a Unix socket it
// connects to the test; it forks (the child connects anew, holding every socket of its parent) and execs the other
// copy (allowed or blocked) holding its sockets. Copies of it are the allowed and the blocked program.
//
//   serve CONTROL ID ALLOWED BLOCKED          connects to the Unix socket CONTROL, says "hello ID PID"
//   resume FD CONTROL ID ALLOWED BLOCKED [SLOT=FD...]
//                                             after an exec: says "resumed ID PID" on FD, its sockets as named
//
// Operations, each answered by one line ("ok ...", or "err ERRNO ..."; LOCAL is the socket's address and port):
//   socket SLOT 4|6|dual udp|tcp|ping [cloexec]   reuseaddr SLOT   reuseport SLOT
//   bind SLOT ADDRESS PORT -> ok LOCAL            connect SLOT ADDRESS PORT -> ok|pending LOCAL
//   send SLOT TOKEN [to ADDRESS PORT] [from|from4 ADDRESS] -> ok LOCAL
//                                                 (a datagram, an echo request or a line "HT TOKEN")
//   listen SLOT   close SLOT
//   recv SLOT MILLISECONDS -> ok TOKEN@ADDRESS:PORT... (datagrams read, or connections accepted and their lines)
//   fork ID -> ok PID   exec allowed|blocked -> (the new program says "resumed")   exit (no answer)
//   give SLOT -> ok (the socket attached)         take SLOT [cloexec] (the socket attached to the line)
//   unshare user|net                              (a new user namespace, and network namespace)
//
// It ends when the control connection does.
#include "tests/kernel-host/attacker/DescriptorPassing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

int control = -1;
std::string controlPath;
std::string identifier;
std::string allowedProgram;
std::string blockedProgram;
std::map<std::string, int> slots; // the test's name of each socket this process holds → its descriptor
std::string pending;              // what was read of the control connection beyond the last line
std::vector<int> passed;          // sockets passed to this process, not yet taken

void answer(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(control, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::_exit(3);
        }
        written += static_cast<std::size_t>(n);
    }
}

std::string failed(int error, const std::string& more = "") {
    return "err " + std::to_string(error) + (more.empty() ? "" : " " + more);
}

// The next line of the control connection; ends the process with the connection.
std::string nextLine() {
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        // A socket passed to this process comes with the line that names it ("take").
        char buffer[4096];
        alignas(cmsghdr) char ancillary[CMSG_SPACE(sizeof(int))];
        iovec data{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = ancillary;
        message.msg_controllen = sizeof ancillary;
        const ssize_t n = ::recvmsg(control, &message, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::_exit(0);
        }
        for (auto* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
                passed.push_back(fd);
            }
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Answers "ok" with the socket attached, for the test to pass on to another process.
std::string give(int fd) {
    if (!halvern::testing::sendWithDescriptor(control, "ok\n", fd)) {
        ::_exit(3);
    }
    return "";
}

// Holds the socket that came with the line as SLOT.
std::string take(const std::string& slot, bool cloexec) {
    if (passed.empty() || slots.count(slot) != 0) {
        return failed(EBADF);
    }
    const int fd = passed.front();
    passed.erase(passed.begin());
    if (cloexec) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    slots[slot] = fd;
    return "ok";
}

// A new user namespace (and network namespace: sockets made from then on are not the test's), the sockets held
// kept.
std::string enterNamespaces(bool network) {
    return ::unshare(CLONE_NEWUSER | (network ? CLONE_NEWNET : 0)) == 0 ? "ok" : failed(errno);
}

int connectControl() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0); // kept across exec: it is the channel after one too
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, controlPath.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(4);
    }
    return fd;
}

// An address and port of either family (an IPv4 address given to an AF_INET6 socket is mapped).
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

bool parseAddress(const std::string& text, int port, int family, Address& out) {
    out = Address{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        out.length = sizeof *in;
        return ::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof *in6;
    if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        return true;
    }
    in_addr four{};
    if (::inet_pton(AF_INET, text.c_str(), &four) != 1) {
        return false;
    }
    in6->sin6_addr.s6_addr[10] = 0xff;
    in6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6->sin6_addr.s6_addr[12], &four, 4);
    return true;
}

// "ADDRESS:PORT", an IPv4-mapped address written as the IPv4 one.
std::string describe(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        }
        port = ntohs(in6->sin6_port);
    }
    return std::string(text) + ":" + std::to_string(port);
}

std::string localOf(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0 ? describe(storage) : "?";
}

int optionOf(int fd, int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

int familyOf(int fd) {
    return optionOf(fd, SOL_SOCKET, SO_DOMAIN);
}

int typeOf(int fd) {
    return optionOf(fd, SOL_SOCKET, SO_TYPE);
}

bool isPing(int fd) {
    const int protocol = optionOf(fd, SOL_SOCKET, SO_PROTOCOL);
    return protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6;
}

std::string makeSocket(const std::string& slot, const std::string& domain, const std::string& kind,
                       bool cloexec) {
    if (slots.count(slot) != 0) {
        return failed(EEXIST);
    }
    const int family = domain == "4" ? AF_INET : AF_INET6;
    const int type = (kind == "tcp" ? SOCK_STREAM : SOCK_DGRAM) | (cloexec ? SOCK_CLOEXEC : 0);
    int protocol = 0;
    if (kind == "ping") {
        protocol = family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
    }
    const int fd = ::socket(family, type, protocol);
    if (fd < 0) {
        return failed(errno);
    }
    if (family == AF_INET6) {
        const int only = domain == "6" ? 1 : 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    slots[slot] = fd;
    return "ok";
}

std::string reuse(int fd, int option) {
    const int one = 1;
    return ::setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) == 0 ? "ok" : failed(errno);
}

std::string bindTo(int fd, const std::string& host, int port) {
    Address address;
    if (!parseAddress(host, port, familyOf(fd), address)) {
        return failed(EINVAL);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        return failed(errno, localOf(fd));
    }
    return "ok " + localOf(fd);
}

bool waitFor(int fd, short events, int milliseconds) {
    pollfd wait{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&wait, 1, milliseconds);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

// A TCP socket whose connect is under way: its outcome once known within `milliseconds` (0 connected, an errno,
// or -1 still under way).
int connectOutcome(int fd, int milliseconds) {
    if (!waitFor(fd, POLLOUT, milliseconds)) {
        return -1;
    }
    return optionOf(fd, SOL_SOCKET, SO_ERROR);
}

std::string connectTo(int fd, const std::string& host, int port) {
    Address address;
    if (!parseAddress(host, port, familyOf(fd), address)) {
        return failed(EINVAL);
    }
    const bool stream = typeOf(fd) == SOCK_STREAM;
    const int flags = ::fcntl(fd, F_GETFL);
    if (stream) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    const int error = result == 0 ? 0 : errno;
    if (stream) {
        ::fcntl(fd, F_SETFL, flags);
    }
    if (stream && error == EINPROGRESS) {
        // The first connection of a program waits while it is looked up; the outcome comes with a later send.
        const int outcome = connectOutcome(fd, 3000);
        return outcome == 0  ? "ok " + localOf(fd)
               : outcome < 0 ? "pending " + localOf(fd)
                             : failed(outcome, localOf(fd));
    }
    return error == 0 ? "ok " + localOf(fd) : failed(error, localOf(fd));
}

std::string sendOn(int fd, const std::string& token, const std::string& toHost, int toPort,
                   const std::string& from, bool ipv4Information) {
    const int family = familyOf(fd);
    if (typeOf(fd) == SOCK_STREAM) {
        const int outcome = connectOutcome(fd, 10'000);
        if (outcome != 0) {
            return failed(outcome < 0 ? ETIMEDOUT : outcome, localOf(fd));
        }
        const std::string line = "HT " + token + "\n";
        return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())
                   ? "ok " + localOf(fd)
                   : failed(errno, localOf(fd));
    }
    std::string payload = "HT " + token;
    if (isPing(fd)) {
        // An echo request (the kernel sets the identifier and the checksum), the token its data.
        const char header[8] = {static_cast<char>(family == AF_INET ? 8 : 128), 0, 0, 0, 0, 0, 0, 1};
        payload = std::string(header, sizeof header) + payload;
    }
    iovec data{payload.data(), payload.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    Address to;
    if (!toHost.empty()) {
        if (!parseAddress(toHost, toPort, family, to)) {
            return failed(EINVAL);
        }
        message.msg_name = &to.storage;
        message.msg_namelen = to.length;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    if (!from.empty()) {
        message.msg_control = control;
        Address source;
        in_addr four{};
        // The source as IP_PKTINFO on an IPv4 socket, or on a dual-stack socket when asked (`from4`); else as
        // IPV6_PKTINFO (an IPv4 address mapped).
        auto* header = reinterpret_cast<cmsghdr*>(control);
        if (family == AF_INET || ipv4Information) {
            if (::inet_pton(AF_INET, from.c_str(), &four) != 1) {
                return failed(EINVAL);
            }
            in_pktinfo info{};
            info.ipi_spec_dst = four;
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
            message.msg_controllen = CMSG_SPACE(sizeof info);
        } else {
            if (!parseAddress(from, 0, AF_INET6, source)) {
                return failed(EINVAL);
            }
            in6_pktinfo info{};
            info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&source.storage)->sin6_addr;
            header->cmsg_level = IPPROTO_IPV6;
            header->cmsg_type = IPV6_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
            message.msg_controllen = CMSG_SPACE(sizeof info);
        }
    }
    if (::sendmsg(fd, &message, MSG_DONTWAIT) < 0) {
        return failed(errno, localOf(fd));
    }
    return "ok " + localOf(fd);
}

// The token of a message "HT TOKEN" (after an echo's header), "-" when it carries none.
std::string tokenIn(std::string text, bool echo) {
    if (echo) {
        text = text.size() >= 8 ? text.substr(8) : std::string();
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.rfind("HT ", 0) != 0 || text.size() == 3 || text.find(' ', 3) != std::string::npos) {
        return "-";
    }
    return text.substr(3);
}

std::string receive(int fd, int milliseconds) {
    std::string read = "ok";
    if (typeOf(fd) == SOCK_STREAM) {
        if (optionOf(fd, SOL_SOCKET, SO_ACCEPTCONN) == 0) {
            return read;
        }
        for (int wait = milliseconds; waitFor(fd, POLLIN, wait); wait = 0) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int connection = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (connection < 0) {
                break;
            }
            // The remote writes its line once connected.
            std::string line;
            char buffer[256];
            while (line.find('\n') == std::string::npos && waitFor(connection, POLLIN, 1000)) {
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                line.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(connection);
            read += " " + tokenIn(line, false) + "@" + describe(peer);
        }
        return read;
    }
    const bool echo = isPing(fd);
    for (int wait = milliseconds; waitFor(fd, POLLIN, wait); wait = 0) {
        char buffer[2048];
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            if (errno == EAGAIN) {
                break;
            }
            continue; // an error the socket queued (a refused destination's answer)
        }
        read += " " + tokenIn(std::string(buffer, static_cast<std::size_t>(n)), echo) + "@" + describe(from);
    }
    return read;
}

std::string forkAs(const std::string& child) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return failed(errno);
    }
    if (pid == 0) {
        ::close(control);
        pending.clear();
        identifier = child;
        control = connectControl();
        answer("hello " + identifier + " " + std::to_string(::getpid()));
        return "";
    }
    return "ok " + std::to_string(pid);
}

// Runs the other copy (or this one again) in this process, holding every socket that does not close on exec.
std::string execAs(const std::string& which) {
    const std::string program = which == "blocked" ? blockedProgram : allowedProgram;
    std::vector<std::string> arguments{program,    "resume",       std::to_string(control), controlPath,
                                       identifier, allowedProgram, blockedProgram};
    for (const auto& [slot, fd] : slots) {
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            arguments.push_back(slot + "=" + std::to_string(fd));
        }
    }
    std::vector<char*> pointers;
    for (auto& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    ::execv(program.c_str(), pointers.data());
    return failed(errno);
}

// Carries out one operation: its answer, empty when none is due (a forked child's first line is its hello).
std::string perform(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    std::string slot;
    words >> verb;
    if (verb == "exit") {
        ::_exit(0);
    }
    if (verb == "fork") {
        std::string child;
        words >> child;
        return forkAs(child);
    }
    if (verb == "exec") {
        std::string which;
        words >> which;
        return execAs(which);
    }
    if (verb == "unshare") {
        std::string which;
        words >> which;
        return enterNamespaces(which == "net");
    }
    words >> slot;
    if (verb == "take") {
        std::string flag;
        words >> flag;
        return take(slot, flag == "cloexec");
    }
    if (verb == "socket") {
        std::string domain;
        std::string kind;
        std::string flag;
        words >> domain >> kind >> flag;
        return makeSocket(slot, domain, kind, flag == "cloexec");
    }
    const auto found = slots.find(slot);
    if (found == slots.end()) {
        return failed(EBADF);
    }
    const int fd = found->second;
    if (verb == "give") {
        return give(fd);
    }
    if (verb == "close") {
        ::close(fd);
        slots.erase(found);
        return "ok";
    }
    if (verb == "reuseaddr" || verb == "reuseport") {
        return reuse(fd, verb == "reuseaddr" ? SO_REUSEADDR : SO_REUSEPORT);
    }
    if (verb == "bind" || verb == "connect") {
        std::string host;
        int port = 0;
        words >> host >> port;
        return verb == "bind" ? bindTo(fd, host, port) : connectTo(fd, host, port);
    }
    if (verb == "listen") {
        return ::listen(fd, 64) == 0 ? "ok " + localOf(fd) : failed(errno);
    }
    if (verb == "recv") {
        int milliseconds = 0;
        words >> milliseconds;
        return receive(fd, milliseconds);
    }
    if (verb == "send") {
        std::string token;
        std::string word;
        std::string toHost;
        std::string from;
        bool ipv4Information = false;
        int toPort = 0;
        words >> token;
        while (words >> word) {
            if (word == "to") {
                words >> toHost >> toPort;
            } else if (word == "from" || word == "from4") {
                words >> from;
                ipv4Information = word == "from4";
            }
        }
        return sendOn(fd, token, toHost, toPort, from, ipv4Information);
    }
    return failed(ENOSYS);
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGCHLD, SIG_IGN); // children that exit are reaped by the kernel
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() >= 5 && arguments[0] == "serve") {
        controlPath = arguments[1];
        identifier = arguments[2];
        allowedProgram = arguments[3];
        blockedProgram = arguments[4];
        control = connectControl();
        answer("hello " + identifier + " " + std::to_string(::getpid()));
    } else if (arguments.size() >= 6 && arguments[0] == "resume") {
        control = std::atoi(arguments[1].c_str());
        controlPath = arguments[2];
        identifier = arguments[3];
        allowedProgram = arguments[4];
        blockedProgram = arguments[5];
        for (std::size_t index = 6; index < arguments.size(); ++index) {
            const auto equals = arguments[index].find('=');
            slots[arguments[index].substr(0, equals)] = std::atoi(arguments[index].c_str() + equals + 1);
        }
        answer("resumed " + identifier + " " + std::to_string(::getpid()));
    } else {
        std::fprintf(stderr,
                     "usage: %s serve CONTROL ID ALLOWED BLOCKED | resume FD CONTROL ID ALLOWED BLOCKED "
                     "[SLOT=FD...]\n",
                     argv[0]);
        return 2;
    }
    for (;;) {
        const std::string reply = perform(nextLine());
        if (!reply.empty()) {
            answer(reply);
        }
    }
}
