#include "tests/kernel-host/LocalServers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <list>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace halvern::testing {
namespace {

// The family of an address as text: IPv6 when it has a colon.
int familyOf(const std::string& text) {
    return text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
}

// Binds fd to text:port and returns the port actually bound; the socket's family must match
// familyOf(text). Throws runtime_error carrying errno's text when bind fails.
std::uint16_t bindTo(int fd, const std::string& text = "127.0.0.1", std::uint16_t port = 0) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (familyOf(text) == AF_INET6) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr);
        length = sizeof *ipv6;
    } else {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        ::inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr);
        length = sizeof *ipv4;
    }
    // SO_REUSEADDR lets a port still in TIME_WAIT from an earlier server, such as 53, be bound
    // again by the next test.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        throw std::runtime_error(std::string("cannot bind a local server: ") + std::strerror(errno));
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // With port 0 the kernel's choice is only known after bind, so getsockname refills address,
    // and length still holds the family's size.
    return ntohs(familyOf(text) == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Waits for the descriptor or the stop pipe; whether the descriptor is readable.
bool waitReadable(int fd, int stop, int milliseconds = -1) {
    // A stop of -1 is allowed: poll ignores negative descriptors, which is how callers wait on the
    // stop pipe alone with a timeout.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    // A timeout or a poll error both read as not readable, so callers end their loops as if
    // stopped.
    if (::poll(fds, 2, milliseconds) <= 0) {
        return false;
    }
    // A stop byte wins even when data waits, and it is never read, so every thread polling the
    // pipe sees it. Hangup and error count as readable so that the caller's next recv returns 0 or
    // -1 and ends its loop.
    return (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

} // namespace

bool enterPrivateNetworkNamespace() {
    // Needs effective uid 0; unshare moves the calling process into a new network namespace, whose
    // lo starts down.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // up stays false once any step fails, so a failed read of the flags skips the write that would
    // set IFF_UP.
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return up;
}

LocalHttpServer::LocalHttpServer(std::size_t bodySize, bool slow, const std::string& address)
    : bodySize(bodySize), slow(slow), boundAddress(address) {
    // Always an IPv4 socket, so address must be an IPv4 address.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    boundPort = bindTo(listener, boundAddress);
    ::listen(listener, 64);
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    // The accept loop runs until the stop pipe is written, giving each connection its own thread
    // that runs serve.
    thread = std::thread([this] {
        // Each connection's thread, with whether it is done: finished threads are joined as new ones come, so
        // that a long run does not keep a thread per connection it ever served.
        std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> connections;
        while (waitReadable(listener, stopPipe[0])) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            // Counted before serving, so accepted() also rises for connections that are later cut
            // short.
            ++acceptedCount;
            // Before each new thread starts, threads whose flag is set are joined; setting the
            // flag is the thread's last step, so these joins return promptly.
            connections.remove_if([](auto& served) {
                if (!*served.second) {
                    return false;
                }
                served.first.join();
                return true;
            });
            // Shared between the thread that sets it and the list that reads it, whichever of them
            // ends first.
            auto done = std::make_shared<std::atomic<bool>>(false);
            connections.emplace_back(std::thread([this, connection, done] {
                                         serve(connection);
                                         *done = true;
                                     }),
                                     done);
        }
        // After a stop the serve threads see the same pipe byte and leave their waits, so these
        // joins return.
        for (auto& connection : connections) {
            connection.first.join();
        }
    });
}

// Reads until the blank line that ends the headers, EOF, an idle wait of 10 s or a stop; the
// request itself is never looked at, so every request gets the same reply.
void LocalHttpServer::serve(int connection) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && waitReadable(connection, stopPipe[0], 10'000)) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string header =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(bodySize) + "\r\nConnection: close\r\n\r\n";
    bool complete = ::send(connection, header.data(), header.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(header.size());
    // Slow mode keeps a one-byte buffer so that each send pushes one byte: a bodySize of 1000 then
    // takes at least 1000 rounds of 100 ms, about 100 s, unless stopped.
    const std::string body(slow ? 1 : bodySize, 'x');
    for (std::size_t sent = 0; complete && sent < bodySize;) {
        // min trims the last send to what remains of bodySize.
        const ssize_t n = ::send(connection, body.data(), std::min(body.size(), bodySize - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            complete = false;
            break;
        }
        sent += static_cast<std::size_t>(n);
        // A slow body trickles out until the test ends or the connection does.
        if (slow && waitReadable(stopPipe[0], -1, 100)) {
            break;
        }
    }
    // Only a failed send counts as cut short; a slow body broken off by the stop pipe still takes
    // the shutdown path, whose wait then ends at once.
    if (!complete) {
        ++cutShortCount;
    } else {
        // The client closes once it has the body; until then TCP may send some of it again.
        ::shutdown(connection, SHUT_WR);
        // Drains until the client closes, 10 s pass or a stop comes, keeping the socket open
        // meanwhile.
        while (waitReadable(connection, stopPipe[0], 10'000) && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    // The kernel may fill a shorter tcp_info than this header declares; the length check makes
    // sure tcpi_bytes_retrans was written before it is added.
    if (::getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans) {
        resentByteCount += static_cast<std::int64_t>(info.tcpi_bytes_retrans);
    }
    ::close(connection);
}

std::string LocalHttpServer::url() const {
    // The address goes in without brackets, which suits the IPv4 addresses the constructor can
    // bind.
    return "http://" + boundAddress + ":" + std::to_string(boundPort) + "/";
}

LocalHttpServer::~LocalHttpServer() {
    // One unread byte leaves the pipe readable for the accept loop and for every serve thread. The
    // join comes before the closes so that no thread polls a closed descriptor.
    [[maybe_unused]] const auto written = ::write(stopPipe[1], "x", 1);
    thread.join();
    ::close(listener);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
}

HeldHttpServer::HeldHttpServer(std::size_t sentSize, std::function<void()> whenTaken)
    : sentSize(sentSize), whenTaken(std::move(whenTaken)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    boundPort = bindTo(listener);
    ::listen(listener, 4);
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    // Serves at most one connection and then the thread ends; later clients stay in the backlog
    // unaccepted.
    thread = std::thread([this] {
        if (waitReadable(listener, stopPipe[0])) {
            if (const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); connection >= 0) {
                serve(connection);
                ::close(connection);
            }
        }
    });
}

void HeldHttpServer::serve(int connection) {
    std::string request;
    char buffer[4096];
    // Unlike LocalHttpServer, this wait has no timeout: it lasts until the headers arrive, the
    // peer closes or a stop comes.
    while (request.find("\r\n\r\n") == std::string::npos && waitReadable(connection, stopPipe[0])) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return;
        }
        request.append(buffer, static_cast<std::size_t>(n));
    }
    // Content-Length declares twice what is sent: a sentSize of 500 declares 1000 and sends 500
    // bytes, so the client keeps waiting for the rest.
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(2 * sentSize) + "\r\n\r\n" +
                              std::string(sentSize, 'x');
    for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Every byte acknowledged: each has passed connection tracking both ways.
    const auto stopped = [this](int milliseconds) { return waitReadable(stopPipe[0], -1, milliseconds); };
    // SIOCOUTQ gives the bytes still queued and unacknowledged. While some remain, the loop sleeps
    // 1 ms on the stop pipe; once the queue reads 0 it only checks the pipe with a 0 ms wait and
    // leaves.
    for (int unacknowledged = 1; unacknowledged > 0;) {
        if (::ioctl(connection, SIOCOUTQ, &unacknowledged) != 0 || stopped(unacknowledged > 0 ? 1 : 0)) {
            return;
        }
    }
    // Set before whenTaken runs, so the callback already sees taken() as true.
    takenFlag = true;
    whenTaken();
    // Holds the connection open until destruction; the thread closes it after serve returns.
    stopped(-1);
}

std::string HeldHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(boundPort) + "/";
}

HeldHttpServer::~HeldHttpServer() {
    [[maybe_unused]] const auto written = ::write(stopPipe[1], "x", 1);
    thread.join();
    ::close(listener);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
}

// Builds both messages first, then plays both ends: the client sends the question to port 53, and
// the resolver socket bound there answers whoever asked with the prebuilt message, whatever
// actually arrived.
void sendDnsAnswer(const std::string& name, const std::string& address) {
    std::vector<std::uint8_t> question = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    // Splits name on dots into length-prefixed labels; "a.example" gives 1 'a' 7 'example'. The <=
    // bound makes the last label, after the final dot, be written too.
    while (start <= name.size()) {
        const auto end = std::min(name.find('.', start), name.size());
        question.push_back(static_cast<std::uint8_t>(end - start));
        question.insert(question.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                        name.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + 1;
    }
    question.insert(question.end(), {0, 0, 1, 0, 1}); // end of name, A, IN
    // The answer: the question with the response flags, one answer, and the record.
    std::vector<std::uint8_t> message = question;
    message[2] = 0x81;
    message[3] = 0x80;
    message[7] = 1;
    message.insert(message.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4}); // the question's name, A, IN, TTL
    in_addr bytes{};
    ::inet_pton(AF_INET, address.c_str(), &bytes);
    // inet_pton writes network order, so the four bytes are appended as they lie.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&bytes);
    message.insert(message.end(), raw, raw + 4);

    const int resolver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 53 needs root and is free only while no LocalDnsServer holds it; bindTo throws
    // otherwise.
    bindTo(resolver, "127.0.0.1", 53);
    bindTo(client);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(client, question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    char buffer[512];
    sockaddr_in asker{};
    socklen_t askerLength = sizeof asker;
    pollfd wait{resolver, POLLIN, 0};
    // Waits up to 5 s for the question and up to 5 s for the answer; a timeout at either step
    // returns without a word.
    if (::poll(&wait, 1, 5000) > 0 &&
        ::recvfrom(resolver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&asker), &askerLength) > 0) {
        ::sendto(resolver, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&asker), askerLength);
        pollfd answer{client, POLLIN, 0};
        // The answer is only drained; its content is not checked.
        if (::poll(&answer, 1, 5000) > 0) {
            ::recv(client, buffer, sizeof buffer, 0);
        }
    }
    ::close(resolver);
    ::close(client);
}

LocalUdpServer::LocalUdpServer(const std::string& address, bool answers) {
    // The family follows the address text, so "::1" makes an IPv6 socket.
    socketFd = ::socket(familyOf(address), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    boundPort = bindTo(socketFd, address);
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    thread = std::thread([this, answers] {
        char buffer[2048];
        while (waitReadable(socketFd, stopPipe[0])) {
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const ssize_t n =
                ::recvfrom(socketFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
            // Echoes the datagram back only when answers is set; counting happens either way.
            if (n >= 0 && answers) {
                ::sendto(socketFd, buffer, static_cast<std::size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&sender), length);
            }
            if (n >= 0) {
                const std::string payload(buffer, static_cast<std::size_t>(n));
                {
                    std::lock_guard lock(tagMutex);
                    // The tag is the text before the first ':', or the whole payload when it has
                    // none: "dns:abc" counts under "dns", "ping" under "ping".
                    ++receivedByTag[payload.substr(0, payload.find(':'))];
                    // Only the first 4096 payloads are kept for receivedHolding, while the counts
                    // go on.
                    if (payloads.size() < 4096) {
                        payloads.push_back(payload);
                    }
                }
                // Incremented after the lock is released, so received() can briefly lag behind
                // received(tag).
                ++receivedCount;
            }
        }
    });
}

int LocalUdpServer::received(const std::string& tag) const {
    std::lock_guard lock(tagMutex);
    const auto found = receivedByTag.find(tag);
    // A tag never seen counts 0.
    return found == receivedByTag.end() ? 0 : found->second;
}

int LocalUdpServer::receivedHolding(const std::string& text) const {
    std::lock_guard lock(tagMutex);
    // Searches only the stored payloads, so datagrams past the first 4096 are never counted here.
    return static_cast<int>(std::count_if(payloads.begin(), payloads.end(), [&](const std::string& payload) {
        return payload.find(text) != std::string::npos;
    }));
}

LocalUdpServer::~LocalUdpServer() {
    [[maybe_unused]] const auto written = ::write(stopPipe[1], "x", 1);
    thread.join();
    ::close(socketFd);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
}

LocalSinkServer::LocalSinkServer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    boundPort = bindTo(listener);
    ::listen(listener, 16);
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    thread = std::thread([this] {
        // The stop pipe, the listener, then the connections.
        std::vector<pollfd> fds = {{stopPipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
        char buffer[65536];
        // The loop ends on a poll error or on a stop byte.
        while (::poll(fds.data(), fds.size(), -1) >= 0 && (fds[0].revents & POLLIN) == 0) {
            // Walks the connections backwards from the end, so erasing one keeps the indices of
            // those not yet visited.
            for (std::size_t index = fds.size(); index-- > 2;) {
                if (fds[index].revents == 0) {
                    continue;
                }
                // MSG_DONTWAIT keeps a wakeup without data from blocking the whole loop.
                const ssize_t n = ::recv(fds[index].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                // EOF or a hard error closes the connection and drops it from the poll set; EAGAIN
                // and EINTR keep it.
                if (n > 0) {
                    receivedBytes += n;
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(fds[index].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(index));
                }
            }
            // Accepting after the walk means a new connection is polled only from the next round.
            if (fds[1].revents & POLLIN) {
                if (const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    connection >= 0) {
                    fds.push_back({connection, POLLIN, 0});
                }
            }
            for (auto& fd : fds) {
                fd.revents = 0;
            }
        }
        // Entries 0 and 1 are the pipe and the listener, which the destructor closes.
        for (std::size_t index = 2; index < fds.size(); ++index) {
            ::close(fds[index].fd);
        }
    });
}

LocalSinkServer::~LocalSinkServer() {
    [[maybe_unused]] const auto written = ::write(stopPipe[1], "x", 1);
    thread.join();
    ::close(listener);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
}

LocalDnsServer::LocalDnsServer() {
    socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 53 allows one server at a time and excludes sendDnsAnswer while it lives; its port is
    // not kept.
    bindTo(socketFd, "127.0.0.1", 53);
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    thread = std::thread([this] {
        std::uint8_t query[512];
        while (waitReadable(socketFd, stopPipe[0])) {
            sockaddr_in asker{};
            socklen_t length = sizeof asker;
            const ssize_t n =
                ::recvfrom(socketFd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&asker), &length);
            // Datagrams shorter than the 12-byte header are dropped unanswered.
            if (n < 12) {
                continue;
            }
            // The question ends after its name's last label, its type and its class.
            std::size_t end = 12;
            // Steps from length byte to length byte until the zero that ends the name.
            while (end < static_cast<std::size_t>(n) && query[end] != 0) {
                end += query[end] + 1u;
            }
            // Skips the zero, type and class: for the name "a", end stops at 14, then becomes 19,
            // and the type lies at 15 and 16.
            end += 5;
            // A question cut short is dropped unanswered.
            if (end > static_cast<std::size_t>(n)) {
                continue;
            }
            const std::uint16_t type = static_cast<std::uint16_t>(query[end - 4] << 8 | query[end - 3]);
            // Any type other than 1 counts as AAAA and is answered with the 16-byte address.
            ++(type == 1 ? aQuestions : aaaaQuestions);
            // Copies only the header and question; anything that followed them is not sent back.
            std::vector<std::uint8_t> answer(query, query + end);
            answer[2] = 0x81;
            answer[3] = 0x80;
            answer[7] = 1;  // one answer
            answer[10] = 0; // no additional records (a question's OPT record is not repeated)
            answer[11] = 0;
            // The answer's name points at offset 12, where the question's name begins, and echoes
            // the asked type, then class 1 and a TTL of 60.
            answer.insert(answer.end(), {0xc0, 12, static_cast<std::uint8_t>(type >> 8),
                                         static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60});
            if (type == 1) {
                answer.insert(answer.end(), {0, 4, 127, 0, 0, 1});
            } else {
                answer.insert(answer.end(), {0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
            }
            ::sendto(socketFd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&asker), length);
        }
    });
}

LocalDnsServer::~LocalDnsServer() {
    [[maybe_unused]] const auto written = ::write(stopPipe[1], "x", 1);
    thread.join();
    ::close(socketFd);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
}

namespace {

sockaddr_in loopbackPort(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

RemotePeer::RemotePeer(int port) : port(port) {
    // One socket kept for sendOnFlow, so every datagram it sends shares one source port and forms
    // one flow.
    fixed = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

RemotePeer::~RemotePeer() {
    ::close(fixed);
}

void RemotePeer::sendOnFlow() const {
    const auto to = loopbackPort(port);
    ::sendto(fixed, "data", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void RemotePeer::sendNew() const {
    // A new socket per call gets a fresh ephemeral port, and with it a new flow.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto to = loopbackPort(port);
    ::sendto(fd, "data", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
}

bool RemotePeer::connect() const {
    // Non-blocking, so a connection that hangs gives up within 5 s instead of blocking.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto to = loopbackPort(port);
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    // A refused connect on loopback often fails at once with another errno, which returns false
    // without polling.
    if (!connected && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // Counts as connected only when the socket turns writable within 5 s and SO_ERROR reads 0;
        // it is closed straight after, with nothing sent.
        connected = ::poll(&wait, 1, 5000) > 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

void RemotePeer::send(bool datagrams) const {
    if (datagrams) {
        sendOnFlow();
        sendNew();
    } else {
        // The result of connect is dropped here.
        connect();
    }
}

} // namespace halvern::testing
