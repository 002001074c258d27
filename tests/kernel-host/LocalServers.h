#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Servers on 127.0.0.1 inside the test's network namespace, each on a thread of its own.
namespace halvern::testing {

// An HTTP server that answers every request with a body of a given size, all at once or (slow) a byte at a
// time over a long while. It counts the connections it accepted and those that ended before the body did.
class LocalHttpServer {
public:
    // Listens on `address` (an IPv4 address of this namespace).
    explicit LocalHttpServer(std::size_t bodySize, bool slow = false, const std::string& address = "127.0.0.1");
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::uint16_t port() const { return boundPort; }
    std::string url() const;
    const std::string& address() const { return boundAddress; }
    int accepted() const { return acceptedCount; }
    int cutShort() const { return cutShortCount; }
    // The bytes TCP sent again on the connections served so far, which connection tracking counts as often
    // as they were sent.
    std::int64_t resentBytes() const { return resentByteCount; }

private:
    void serve(int connection);

    const std::size_t bodySize;
    const bool slow;
    const std::string boundAddress;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::uint16_t boundPort = 0;
    std::atomic<int> acceptedCount{0};
    std::atomic<int> cutShortCount{0};
    std::atomic<std::int64_t> resentByteCount{0};
    std::thread thread;
};

// An HTTP server for one connection that sends part of a longer body and keeps the connection open: once
// the client has acknowledged every byte sent, it calls `whenTaken` (on its own thread) and waits until it is
// destroyed.
class HeldHttpServer {
public:
    HeldHttpServer(std::size_t sentSize, std::function<void()> whenTaken);
    ~HeldHttpServer();
    HeldHttpServer(const HeldHttpServer&) = delete;
    HeldHttpServer& operator=(const HeldHttpServer&) = delete;

    std::string url() const;
    bool taken() const { return takenFlag; }

private:
    void serve(int connection);

    const std::size_t sentSize;
    const std::function<void()> whenTaken;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::uint16_t boundPort = 0;
    std::atomic<bool> takenFlag{false};
    std::thread thread;
};

// A UDP socket that counts the datagrams it receives, in all and by tag (what a datagram holds before its
// first
// ':'), and (`answers`) sends each back to its sender.
class LocalUdpServer {
public:
    // Listens on `address` (an IPv4 or IPv6 address of this namespace).
    explicit LocalUdpServer(const std::string& address = "127.0.0.1", bool answers = false);
    ~LocalUdpServer();
    LocalUdpServer(const LocalUdpServer&) = delete;
    LocalUdpServer& operator=(const LocalUdpServer&) = delete;

    std::uint16_t port() const { return boundPort; }
    int received() const { return receivedCount; }
    int received(const std::string& tag) const;
    // The datagrams received whose payload holds `text` anywhere (of the first thousands received).
    int receivedHolding(const std::string& text) const;

private:
    int socketFd = -1;
    int stopPipe[2] = {-1, -1};
    std::uint16_t boundPort = 0;
    std::atomic<int> receivedCount{0};
    mutable std::mutex tagMutex;
    std::map<std::string, int> receivedByTag; // behind tagMutex
    std::vector<std::string> payloads;        // behind tagMutex
    std::thread thread;
};

// A TCP server on 127.0.0.1 that takes whatever its clients send, answers nothing and counts the bytes.
class LocalSinkServer {
public:
    LocalSinkServer();
    ~LocalSinkServer();
    LocalSinkServer(const LocalSinkServer&) = delete;
    LocalSinkServer& operator=(const LocalSinkServer&) = delete;

    std::uint16_t port() const { return boundPort; }
    std::int64_t received() const { return receivedBytes; }

private:
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::uint16_t boundPort = 0;
    std::atomic<std::int64_t> receivedBytes{0};
    std::thread thread;
};

// A DNS server on 127.0.0.1:53 that answers every A question with 127.0.0.1 and every AAAA question with ::1,
// counting the questions of each kind it received.
class LocalDnsServer {
public:
    LocalDnsServer();
    ~LocalDnsServer();
    LocalDnsServer(const LocalDnsServer&) = delete;
    LocalDnsServer& operator=(const LocalDnsServer&) = delete;

    int questions(std::uint16_t type) const { return type == 1 ? aQuestions.load() : aaaaQuestions.load(); }

private:
    int socketFd = -1;
    int stopPipe[2] = {-1, -1};
    std::atomic<int> aQuestions{0};
    std::atomic<int> aaaaQuestions{0};
    std::thread thread;
};

// One DNS exchange on loopback: a local socket asks 127.0.0.1:53 for `name`, and the resolver there answers
// that it has the IPv4 address `address`.
void sendDnsAnswer(const std::string& name, const std::string& address);

// The remote end of a program's receiving socket on 127.0.0.1, played by the test process: datagrams from one
// socket of its own (one flow), or from a new socket each (a new flow each), and connections.
class RemotePeer {
public:
    explicit RemotePeer(int port);
    ~RemotePeer();
    RemotePeer(const RemotePeer&) = delete;
    RemotePeer& operator=(const RemotePeer&) = delete;

    // A datagram on the one flow.
    void sendOnFlow() const;
    // A datagram of a new flow.
    void sendNew() const;
    // A new connection: whether it was accepted within a few seconds (a refused one is reset at once).
    bool connect() const;
    // A datagram of each kind, or a connection.
    void send(bool datagrams) const;

private:
    const int port;
    int fixed = -1;
};

// Makes the calling thread's process (and the children it starts later) live in a network namespace of its
// own with its loopback interface up. False when that is not possible (not root).
bool enterPrivateNetworkNamespace();

} // namespace halvern::testing
