#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The services' wire format written and read by hand, as a hostile peer does: no client library, no check
// of the service, nothing but the socket. Header-only and free of the project's libraries, so that the
// injected library can use it too. After the frame is built, connecting and exchanging make only system
// calls, so a forked child of a threaded test may use them.
namespace halvern::attack {

inline void appendLittle(std::string& out, std::uint64_t value, int width) {
    for (int index = 0; index < width; ++index) {
        out.push_back(static_cast<char>((value >> (8 * index)) & 0xff));
    }
}

// A call argument: a data value (tag 4), a text (tag 3) or a double (tag 2).
struct RawArgument {
    char tag = 4;
    std::string bytes;
    double number = 0;

    static RawArgument data(std::string bytes) { return {4, std::move(bytes), 0}; }
    static RawArgument text(std::string bytes) { return {3, std::move(bytes), 0}; }
    static RawArgument real(double number) { return {2, {}, number}; }
};

// One call frame: length, kind 1, sequence number, selector, arguments.
inline std::string callFrame(std::string_view selector, const RawArgument* arguments, std::size_t count,
                             std::uint64_t sequence = 1) {
    std::string body;
    body.push_back(1);
    appendLittle(body, sequence, 8);
    appendLittle(body, selector.size(), 2);
    body.append(selector);
    body.push_back(static_cast<char>(count));
    for (std::size_t index = 0; index < count; ++index) {
        const auto& argument = arguments[index];
        if (argument.tag != 2) {
            body.push_back(argument.tag);
            appendLittle(body, argument.bytes.size(), 4);
            body.append(argument.bytes);
        } else {
            body.push_back(2);
            std::uint64_t bits = 0;
            std::memcpy(&bits, &argument.number, sizeof bits);
            appendLittle(body, bits, 8);
        }
    }
    std::string frame;
    appendLittle(frame, body.size(), 4);
    return frame + body;
}

// A connected stream socket to the Unix socket at `path`; -1 when it cannot be had.
inline int connectTo(const char* path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path) {
        ::close(descriptor);
        return -1;
    }
    std::memcpy(address.sun_path, path, length + 1);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Writes all of `bytes`; false when the peer has gone.
inline bool sendAll(int descriptor, const char* bytes, std::size_t size) {
    while (size > 0) {
        const auto sent = ::send(descriptor, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Waits up to `milliseconds` for a reply frame to begin: the tag of its value, or -1 when the connection
// ended or none came in time. The first bytes say what the reply is; the rest is not read.
inline int awaitReply(int descriptor, int milliseconds) {
    char buffer[16];
    std::size_t held = 0;
    for (int waited = 0; waited < milliseconds; waited += 10) {
        pollfd ready{descriptor, POLLIN, 0};
        const int events = ::poll(&ready, 1, 10);
        if (events < 0 && errno != EINTR) {
            return -1;
        }
        if (events <= 0) {
            continue;
        }
        const auto count = ::recv(descriptor, buffer + held, sizeof buffer - held, MSG_DONTWAIT);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
            return -1;
        }
        if (count > 0) {
            held += static_cast<std::size_t>(count);
        }
        // length (4), kind (1), sequence (8), value tag (1)
        if (held >= 14) {
            return buffer[4] == 2 ? static_cast<unsigned char>(buffer[13]) : -1;
        }
    }
    return -1;
}

// Sends one call on a new connection and waits for its reply: the reply value's tag, or -1 when the service
// closed the connection or did not answer in time.
inline int callOnce(const char* socketPath, const std::string& frame, int milliseconds) {
    const int descriptor = connectTo(socketPath);
    if (descriptor < 0) {
        return -1;
    }
    int tag = -1;
    if (sendAll(descriptor, frame.data(), frame.size())) {
        tag = awaitReply(descriptor, milliseconds);
    }
    ::close(descriptor);
    return tag;
}

// The call a library loaded into a program makes in the program's name, from its environment: `selector` with
// the data argument HALVERN_ATTACK_DATA names, then the text argument HALVERN_ATTACK_TEXT names (each left
// out when unset).
inline std::string callFrameFromEnvironment(const char* selector) {
    RawArgument arguments[2];
    std::size_t count = 0;
    if (const char* data = std::getenv("HALVERN_ATTACK_DATA")) {
        arguments[count++] = RawArgument::data(data);
    }
    if (const char* text = std::getenv("HALVERN_ATTACK_TEXT")) {
        arguments[count++] = RawArgument::text(text);
    }
    return callFrame(selector, arguments, count);
}

// What a library loaded into a program says in the program's name: one call of `selector` on the service at
// `socketPath`, with the arguments of callFrameFromEnvironment. Prints "reply <tag>" or "refused" and ends
// the process: 0 after a reply, 3 without.
[[noreturn]] inline void speakAndEnd(const char* socketPath, const char* selector) {
    const auto frame = callFrameFromEnvironment(selector);
    const int tag = callOnce(socketPath, frame, 3000);
    const std::string line = tag < 0 ? std::string("refused\n") : "reply " + std::to_string(tag) + "\n";
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
    ::_exit(tag < 0 ? 3 : 0);
}

} // namespace halvern::attack
