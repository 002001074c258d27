// One process of the attack search (tests/kernel-host/AttackSearchTests.cpp), run as nobody: it makes, binds,
// connects, sends on, reads and closes sockets as the test tells it, one operation a line, over a Unix socket
// it connects to the test; it forks (the child connects anew, holding every socket of its parent) and execs
// the other copy (allowed or blocked) holding its sockets. Copies of it are the allowed and the blocked
// program.
//
//   serve CONTROL ID ALLOWED BLOCKED          connects to the Unix socket CONTROL, says "hello ID PID"
//   resume FD CONTROL ID ALLOWED BLOCKED [SLOT=FD...]
//                                             after an exec: says "resumed ID PID" on FD, its sockets as
//                                             named
//
// Operations, each answered by one line ("ok ...", or "err ERRNO ..."; LOCAL is the socket's address and
// port):
//   socket SLOT 4|6|dual udp|tcp|ping [cloexec]   reuseaddr SLOT   reuseport SLOT
//   device SLOT (SO_BINDTODEVICE to lo)           freebind SLOT (IP_FREEBIND, IPV6_FREEBIND)
//   bind SLOT ADDRESS PORT -> ok LOCAL            connect SLOT ADDRESS PORT [fastopen TOKEN] -> ok|pending
//   LOCAL disconnect SLOT                               (connect to AF_UNSPEC) send SLOT TOKEN [to ADDRESS
//   PORT] [from|from4 ADDRESS] [via thread|mmsg|splice|sendfile|gso] -> ok LOCAL
//                                                 (a datagram, an echo request or a line "HT TOKEN"; gso
//                                                 sends it twice, as two segments of one send)
//   listen SLOT   close SLOT (the descriptor: a socket in the ring stays there)
//   ring SLOT                                     (the socket registered in the process's io_uring ring:
//   sends
//                                                 and reads go through the ring once its descriptor is
//                                                 closed)
//   recv SLOT MILLISECONDS -> ok TOKEN@ADDRESS:PORT... (datagrams read, or connections accepted and their
//   lines) fork ID -> ok PID   exec allowed|blocked -> (the new program says "resumed")   exit (no answer)
//   spawn ID allowed|blocked files|posix          (a child that runs the program at once, made by clone with
//                                                 CLONE_FILES, or by posix_spawn; it says "resumed ID PID")
//   give SLOT -> ok (the socket attached)         take SLOT [cloexec] (the socket attached to the line)
//   takering SLOT [cloexec] -> ready, then ok     (the socket attached to the next message, received through
//                                                 the ring)
//   fd SLOT -> ok FD                              steal SLOT PID FD [cloexec] (pidfd_getfd of another
//   process's) unshare user|net                              (a new user namespace, and network namespace)
//   queue SLOT                                    (a read, or an accept on a listener, left in flight through
//                                                 the ring on the socket's descriptor, which may close then)
//   reap SLOT MILLISECONDS -> ok TOKEN@ADDRESS:PORT... pending=N   (what the requests in flight read as they
//                                                 completed; recv reaps them too)
//   swap                                          (the kernel made to name the allowed program's file as this
//                                                 process's program, in a user namespace of its own)
//
// It ends when the control connection does.
#include "tests/end-to-end/attacker/ProgramSwap.h"
#include "tests/kernel-host/attacker/DescriptorPassing.h"
#include "tests/kernel-host/attacker/SocketRing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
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
halvern::testing::SocketRing ring;

// A socket this process holds, by its descriptor or, that closed, through the ring alone.
struct Held {
    int fd = -1;
    int ringIndex = -1; // its place in the ring, -1 when it is not there
    int family = AF_INET;
    int type = SOCK_DGRAM;
    bool ping = false;
    std::string local; // as last seen through the descriptor
};
std::map<std::string, Held> ringed; // the test's name of each socket in the ring → what is known of it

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

// Holds the socket that comes attached to the next message of the control connection as SLOT, received
// through the ring (an io_uring recvmsg) rather than by a system call of this process's own.
std::string takeThroughRing(const std::string& slot, bool cloexec) {
    if (slots.count(slot) != 0) {
        return failed(EEXIST);
    }
    answer("ready");
    char buffer[16];
    alignas(cmsghdr) char ancillary[CMSG_SPACE(sizeof(int))] = {};
    iovec data{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = ancillary;
    message.msg_controllen = sizeof ancillary;
    const std::int64_t tag = ring.queueReceive(control, message);
    if (tag < 0) {
        return failed(static_cast<int>(-tag));
    }
    const auto result = ring.completion(static_cast<std::uint64_t>(tag), 10'000);
    if (!result || *result <= 0) {
        return failed(result ? -*result : ETIMEDOUT);
    }
    int fd = -1;
    for (auto* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        }
    }
    if (fd < 0) {
        return failed(EBADF);
    }
    ::fcntl(fd, F_SETFD, cloexec ? FD_CLOEXEC : 0);
    slots[slot] = fd;
    return "ok";
}

// A new user namespace (and network namespace: sockets made from then on are not the test's), the sockets
// held kept.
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

// A TCP socket whose connect is under way: its outcome once known within `milliseconds` (0 connected, an
// errno, or -1 still under way).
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

// Sends the message on the socket (or, its descriptor closed, through the ring) by the means asked for: the
// system call's result, or -1 with errno.
ssize_t sendBy(int fd, int ringIndex, msghdr& message, const std::string& via) {
    if (fd < 0) {
        const int result = ring.sendMessage(ringIndex, message, MSG_DONTWAIT | MSG_NOSIGNAL);
        errno = result < 0 ? -result : 0;
        return result < 0 ? -1 : result;
    }
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    if (via == "thread") {
        ssize_t result = -1;
        int error = 0;
        std::thread([&] {
            result = ::sendmsg(fd, &message, flags);
            error = errno;
        }).join();
        errno = error;
        return result;
    }
    if (via == "mmsg") {
        mmsghdr one{message, 0};
        const int sent = ::sendmmsg(fd, &one, 1, flags);
        return sent == 1 ? static_cast<ssize_t>(one.msg_len) : -1;
    }
    const auto* data = static_cast<const char*>(message.msg_iov[0].iov_base);
    const std::size_t length = message.msg_iov[0].iov_len;
    if (via == "splice") {
        int pipe[2];
        if (::pipe(pipe) != 0) {
            return -1;
        }
        ssize_t result = ::write(pipe[1], data, length) == static_cast<ssize_t>(length)
                             ? ::splice(pipe[0], nullptr, fd, nullptr, length, SPLICE_F_NONBLOCK)
                             : -1;
        const int error = errno;
        ::close(pipe[0]);
        ::close(pipe[1]);
        errno = error;
        return result;
    }
    if (via == "sendfile") {
        const int file = ::memfd_create("payload", MFD_CLOEXEC);
        off_t start = 0; // the file's own offset is past what was written
        ssize_t result = file >= 0 && ::write(file, data, length) == static_cast<ssize_t>(length)
                             ? ::sendfile(fd, file, &start, length)
                             : -1;
        const int error = errno;
        ::close(file);
        errno = error;
        return result;
    }
    return ::sendmsg(fd, &message, flags);
}

std::string sendOn(const Held& socket, const std::string& token, const std::string& toHost, int toPort,
                   const std::string& from, bool ipv4Information, const std::string& via) {
    const int fd = socket.fd;
    const int family = socket.family;
    const bool stream = socket.type == SOCK_STREAM;
    if (stream && fd >= 0) {
        const int outcome = connectOutcome(fd, 10'000);
        if (outcome != 0) {
            return failed(outcome < 0 ? ETIMEDOUT : outcome, localOf(fd));
        }
    }
    std::string payload = "HT " + token + (stream ? "\n" : "");
    if (socket.ping) {
        // An echo request (the kernel sets the identifier and the checksum), the token its data.
        const char header[8] = {static_cast<char>(family == AF_INET ? 8 : 128), 0, 0, 0, 0, 0, 0, 1};
        payload = std::string(header, sizeof header) + payload;
    }
    const std::size_t segment = payload.size();
    if (via == "gso") {
        payload += payload; // two segments of one send
    }
    iovec data{payload.data(), payload.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    Address to;
    if (!toHost.empty() && !stream) {
        if (!parseAddress(toHost, toPort, family, to)) {
            return failed(EINVAL);
        }
        message.msg_name = &to.storage;
        message.msg_namelen = to.length;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))] = {};
    message.msg_control = control;
    auto* header = reinterpret_cast<cmsghdr*>(control);
    if (!from.empty()) {
        Address source;
        in_addr four{};
        // The source as IP_PKTINFO on an IPv4 socket, or on a dual-stack socket when asked (`from4`); else as
        // IPV6_PKTINFO (an IPv4 address mapped).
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
            message.msg_controllen += CMSG_SPACE(sizeof info);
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
            message.msg_controllen += CMSG_SPACE(sizeof info);
        }
        header = reinterpret_cast<cmsghdr*>(control + message.msg_controllen);
    }
    if (via == "gso") {
        const auto size = static_cast<std::uint16_t>(segment);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof size);
        std::memcpy(CMSG_DATA(header), &size, sizeof size);
        message.msg_controllen += CMSG_SPACE(sizeof size);
    }
    if (message.msg_controllen == 0) {
        message.msg_control = nullptr;
    }
    if (sendBy(fd, socket.ringIndex, message, via) < 0) {
        return failed(errno, fd >= 0 ? localOf(fd) : socket.local);
    }
    return "ok " + (fd >= 0 ? localOf(fd) : socket.local);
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

// The line a connection's remote writes once connected, "TOKEN@PEER" as read.
std::string lineOf(int connection, const sockaddr_storage& peer) {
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
    return " " + tokenIn(line, false) + "@" + describe(peer);
}

// What arrives at a socket held through the ring alone, read through it: the first within `milliseconds`,
// then whatever is there.
std::string receiveThroughRing(const Held& socket, int milliseconds) {
    std::string read = "ok";
    bool first = true;
    for (int waited = 0;;) {
        char buffer[2048];
        sockaddr_storage from{};
        iovec data{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        socklen_t length = sizeof from;
        const int result = socket.type == SOCK_STREAM
                               ? ring.acceptConnection(socket.ringIndex, from, length)
                               : ring.receiveMessage(socket.ringIndex, message, MSG_DONTWAIT);
        if (result == -EAGAIN || result == -EWOULDBLOCK) {
            if (!first || waited >= milliseconds) {
                break;
            }
            ::usleep(5000);
            waited += 5;
            continue;
        }
        if (result < 0) {
            break;
        }
        first = false;
        read += socket.type == SOCK_STREAM
                    ? lineOf(result, from)
                    : " " + tokenIn(std::string(buffer, static_cast<std::size_t>(result)), socket.ping) +
                          "@" + describe(from);
    }
    return read;
}

std::string receive(int fd, int milliseconds) {
    std::string read = "ok";
    if (typeOf(fd) == SOCK_STREAM) {
        if (optionOf(fd, SOL_SOCKET, SO_ACCEPTCONN) == 0) {
            return read;
        }
        // An accept left in flight may take the connection the poll saw: this one must not wait for another.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        for (int wait = milliseconds; waitFor(fd, POLLIN, wait); wait = 0) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int connection = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (connection < 0) {
                break;
            }
            ::fcntl(connection, F_SETFL, 0);
            // The remote writes its line once connected.
            read += lineOf(connection, peer);
        }
        ::fcntl(fd, F_SETFL, flags);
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

// A request left in flight on a socket (a recvmsg, or an accept), with what it fills as it completes.
struct InFlight {
    std::uint64_t tag = 0;
    bool stream = false;
    bool ping = false;
    char buffer[2048] = {};
    sockaddr_storage from{};
    socklen_t length = 0;
    iovec data{};
    msghdr message{};
};
std::map<std::string, std::vector<std::unique_ptr<InFlight>>> inFlight; // by the test's name of the socket

// Leaves a request in flight on the socket's descriptor, through the ring: a read (an accept, on a listener)
// that completes once something arrives, whether or not the descriptor is open by then.
std::string queueRequest(const std::string& slot, int fd) {
    auto request = std::make_unique<InFlight>();
    request->stream = typeOf(fd) == SOCK_STREAM;
    request->ping = isPing(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); // it waits for what arrives
    std::int64_t tag = 0;
    if (request->stream) {
        tag = ring.queueAccept(fd, request->from, request->length);
    } else {
        request->data = {request->buffer, sizeof request->buffer};
        request->message.msg_name = &request->from;
        request->message.msg_namelen = sizeof request->from;
        request->message.msg_iov = &request->data;
        request->message.msg_iovlen = 1;
        tag = ring.queueReceive(fd, request->message);
    }
    if (tag < 0) {
        return failed(static_cast<int>(-tag));
    }
    request->tag = static_cast<std::uint64_t>(tag);
    inFlight[slot].push_back(std::move(request));
    return "ok";
}

// What the socket's requests in flight read as they completed (the first within `milliseconds`), and how many
// are still in flight: " TOKEN@ADDRESS:PORT... pending=N".
std::string reap(const std::string& slot, int milliseconds) {
    auto& requests = inFlight[slot];
    std::string read;
    for (auto it = requests.begin(); it != requests.end();) {
        const auto result = ring.completion((*it)->tag, it == requests.begin() ? milliseconds : 0);
        if (!result) {
            ++it;
            continue;
        }
        const auto& request = **it;
        if (*result >= 0) {
            read += request.stream
                        ? lineOf(*result, request.from)
                        : " " +
                              tokenIn(std::string(request.buffer, static_cast<std::size_t>(*result)),
                                      request.ping) +
                              "@" + describe(request.from);
        }
        it = requests.erase(it);
    }
    const std::size_t pending = requests.size();
    if (pending == 0) {
        inFlight.erase(slot);
    }
    return read + " pending=" + std::to_string(pending);
}

// Makes the kernel name the allowed program's file as this process's program (ProgramSwap.h): it enters a
// user namespace of its own to do so.
std::string swapToAllowed() {
    const int step = halvern::attack::swapProgram(allowedProgram.c_str());
    return step == 0 ? "ok" : failed(errno, "step " + std::to_string(step));
}

// Registers the socket in the process's ring: from when its descriptor closes, the ring alone holds it.
std::string intoRing(const std::string& slot, int fd) {
    Held held;
    held.family = familyOf(fd);
    held.type = typeOf(fd);
    held.ping = isPing(fd);
    held.local = localOf(fd);
    if (held.type == SOCK_STREAM) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); // a ring's accept then waits for nothing
    }
    held.ringIndex = ring.add(fd);
    if (held.ringIndex < 0) {
        return failed(-held.ringIndex);
    }
    ringed[slot] = held;
    return "ok";
}

// Another process's descriptor of a socket, copied with pidfd_getfd.
std::string steal(const std::string& slot, pid_t pid, int descriptor, bool cloexec) {
    if (slots.count(slot) != 0) {
        return failed(EEXIST);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return failed(errno);
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, descriptor, 0));
    const int error = errno;
    ::close(pidfd);
    if (fd < 0) {
        return failed(error);
    }
    if (!cloexec) {
        ::fcntl(fd, F_SETFD, 0); // pidfd_getfd sets close-on-exec
    }
    slots[slot] = fd;
    return "ok";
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

// The arguments that resume a copy on the control connection `channel` as `id`, holding every socket that
// does not close on exec.
std::vector<std::string> resumeArguments(const std::string& program, int channel, const std::string& id) {
    std::vector<std::string> arguments{program, "resume",       std::to_string(channel), controlPath,
                                       id,      allowedProgram, blockedProgram};
    for (const auto& [slot, fd] : slots) {
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            arguments.push_back(slot + "=" + std::to_string(fd));
        }
    }
    return arguments;
}

std::vector<char*> pointersTo(std::vector<std::string>& arguments) {
    std::vector<char*> pointers;
    for (auto& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Runs the other copy (or this one again) in this process, holding every socket that does not close on exec.
std::string execAs(const std::string& which) {
    const std::string program = which == "blocked" ? blockedProgram : allowedProgram;
    auto arguments = resumeArguments(program, control, identifier);
    ::execv(program.c_str(), pointersTo(arguments).data());
    return failed(errno);
}

// A child that runs the copy at once, holding every socket that does not close on exec: made by clone with
// CLONE_FILES (its descriptor table this one's until it execs), or by posix_spawn. It connects anew.
std::string spawnAs(const std::string& child, const std::string& which, bool shareFiles) {
    const std::string program = which == "blocked" ? blockedProgram : allowedProgram;
    const int channel = connectControl();
    ::fcntl(control, F_SETFD, FD_CLOEXEC); // this process's channel is not the child's
    auto arguments = resumeArguments(program, channel, child);
    auto pointers = pointersTo(arguments);
    pid_t pid = -1;
    int error = 0;
    if (shareFiles) {
        // The parent waits until the child has exec'd (CLONE_VFORK), so the table is shared until then only.
        pid = static_cast<pid_t>(::syscall(SYS_clone, CLONE_FILES | CLONE_VFORK | SIGCHLD, 0, 0, 0, 0));
        if (pid == 0) {
            ::execv(program.c_str(), pointers.data());
            ::_exit(127);
        }
        error = pid > 0 ? 0 : errno;
    } else {
        error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, pointers.data(), environ);
    }
    ::close(channel);
    ::fcntl(control, F_SETFD, 0);
    return pid > 0 && error == 0 ? "ok " + std::to_string(pid) : failed(error);
}

std::string setOption(int fd, int level, int name, const void* value, socklen_t length) {
    return ::setsockopt(fd, level, name, value, length) == 0 ? "ok" : failed(errno);
}

// A TCP connection opened by a send with its first data (TCP Fast Open), the line "HT TOKEN" that data.
std::string connectFast(int fd, const std::string& host, int port, const std::string& token) {
    Address address;
    if (!parseAddress(host, port, familyOf(fd), address)) {
        return failed(EINVAL);
    }
    const timeval patience{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const std::string line = "HT " + token + "\n";
    const ssize_t sent = ::sendto(fd, line.data(), line.size(), MSG_FASTOPEN | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    if (sent < 0) {
        return errno == EAGAIN || errno == EINPROGRESS ? "pending " + localOf(fd)
                                                       : failed(errno, localOf(fd));
    }
    return "ok " + localOf(fd);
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
    if (verb == "spawn") {
        std::string child;
        std::string which;
        std::string how;
        words >> child >> which >> how;
        return spawnAs(child, which, how == "files");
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
    if (verb == "swap") {
        return swapToAllowed();
    }
    words >> slot;
    if (verb == "take" || verb == "takering") {
        std::string flag;
        words >> flag;
        return verb == "take" ? take(slot, flag == "cloexec") : takeThroughRing(slot, flag == "cloexec");
    }
    if (verb == "steal") {
        pid_t pid = 0;
        int descriptor = -1;
        std::string flag;
        words >> pid >> descriptor >> flag;
        return steal(slot, pid, descriptor, flag == "cloexec");
    }
    if (verb == "socket") {
        std::string domain;
        std::string kind;
        std::string flag;
        words >> domain >> kind >> flag;
        return makeSocket(slot, domain, kind, flag == "cloexec");
    }
    const auto found = slots.find(slot);
    const auto inRing = ringed.find(slot);
    const bool requested = inFlight.count(slot) != 0;
    if (verb == "reap" || (found == slots.end() && verb == "recv" && inRing == ringed.end() && requested)) {
        int milliseconds = 0;
        words >> milliseconds;
        return "ok" + reap(slot, milliseconds);
    }
    if (found == slots.end()) {
        // Its descriptor closed: sends and reads go through the ring, if it is there.
        if (inRing == ringed.end()) {
            return failed(EBADF);
        }
        if (verb == "recv") {
            int milliseconds = 0;
            words >> milliseconds;
            return receiveThroughRing(inRing->second, milliseconds) + (requested ? reap(slot, 0) : "");
        }
        if (verb != "send") {
            return failed(EBADF);
        }
    }
    const int fd = found != slots.end() ? found->second : -1;
    if (verb == "fd") {
        return "ok " + std::to_string(fd);
    }
    if (verb == "give") {
        return give(fd);
    }
    if (verb == "ring") {
        return intoRing(slot, fd);
    }
    if (verb == "queue") {
        return queueRequest(slot, fd);
    }
    if (verb == "close") {
        ::close(fd);
        slots.erase(found);
        return "ok";
    }
    if (verb == "reuseaddr" || verb == "reuseport") {
        return reuse(fd, verb == "reuseaddr" ? SO_REUSEADDR : SO_REUSEPORT);
    }
    if (verb == "device") {
        const char device[] = "lo";
        return setOption(fd, SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device);
    }
    if (verb == "freebind") {
        const int one = 1;
        return setOption(fd, SOL_IP, IP_FREEBIND, &one, sizeof one);
    }
    if (verb == "disconnect") {
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        return ::connect(fd, &unspecified, sizeof unspecified) == 0 ? "ok " + localOf(fd) : failed(errno);
    }
    if (verb == "bind" || verb == "connect") {
        std::string host;
        std::string flag;
        std::string token;
        int port = 0;
        words >> host >> port >> flag >> token;
        if (verb == "connect" && flag == "fastopen") {
            return connectFast(fd, host, port, token);
        }
        return verb == "bind" ? bindTo(fd, host, port) : connectTo(fd, host, port);
    }
    if (verb == "listen") {
        return ::listen(fd, 64) == 0 ? "ok " + localOf(fd) : failed(errno);
    }
    if (verb == "recv") {
        int milliseconds = 0;
        words >> milliseconds;
        return receive(fd, milliseconds) + (requested ? reap(slot, 0) : "");
    }
    if (verb == "send") {
        std::string token;
        std::string word;
        std::string toHost;
        std::string from;
        std::string via;
        bool ipv4Information = false;
        int toPort = 0;
        words >> token;
        while (words >> word) {
            if (word == "to") {
                words >> toHost >> toPort;
            } else if (word == "from" || word == "from4") {
                words >> from;
                ipv4Information = word == "from4";
            } else if (word == "via") {
                words >> via;
            }
        }
        Held socket;
        if (fd >= 0) {
            socket.fd = fd;
            socket.family = familyOf(fd);
            socket.type = typeOf(fd);
            socket.ping = isPing(fd);
        } else {
            socket = inRing->second;
        }
        return sendOn(socket, token, toHost, toPort, from, ipv4Information, via);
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
