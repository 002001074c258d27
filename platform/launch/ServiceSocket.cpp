#include "platform/launch/ServiceSocket.h"

#include "platform/paths/Paths.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace halvern::launch {
namespace {

constexpr int firstHandedOverDescriptor = 3; // systemd passes its sockets from descriptor 3 on

std::string describe(const std::string& action, int error) {
    return action + ": " + std::strerror(error);
}

std::optional<long> number(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0) {
        return std::nullopt;
    }
    return value;
}

// The path a Unix socket is bound to, if it is one.
std::optional<std::string> boundPath(int descriptor) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) ||
        address.sun_path[0] == '\0') {
        return std::nullopt;
    }
    return std::string(address.sun_path, strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
}

bool isListeningStreamSocket(int descriptor) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    length = sizeof listening;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// The names systemd gave the handed-over sockets, in order (LISTEN_FDNAMES, colon-separated).
std::vector<std::string> handedOverNames() {
    std::vector<std::string> names;
    const char* list = std::getenv("LISTEN_FDNAMES");
    if (list == nullptr) {
        return names;
    }
    std::string_view rest(list);
    for (;;) {
        const auto colon = rest.find(':');
        names.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) {
            return names;
        }
        rest.remove_prefix(colon + 1);
    }
}

// The socket systemd handed this process for the service: the one named after it, or the one bound to its
// path (a socket unit gives one name to all its sockets, so the address tells them apart).
std::optional<int> handedOverSocket(const std::string& serviceName, const std::filesystem::path& socketPath) {
    const auto pid = number(std::getenv("LISTEN_PID"));
    const auto count = number(std::getenv("LISTEN_FDS"));
    if (!pid || !count || *pid != ::getpid()) {
        return std::nullopt;
    }
    const auto names = handedOverNames();
    for (long index = 0; index < *count && index < 1024; ++index) {
        const int descriptor = firstHandedOverDescriptor + static_cast<int>(index);
        if (::fcntl(descriptor, F_GETFD) < 0 || !isListeningStreamSocket(descriptor)) {
            continue;
        }
        const bool named = static_cast<std::size_t>(index) < names.size() && names[index] == serviceName;
        const auto path = boundPath(descriptor);
        if (named || (path && std::filesystem::path(*path) == socketPath)) {
            return descriptor;
        }
    }
    return std::nullopt;
}

void makeNonBlockingAndPrivate(int descriptor) {
    ::fcntl(descriptor, F_SETFD, ::fcntl(descriptor, F_GETFD) | FD_CLOEXEC);
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

// Whether a listener answers on the socket file.
bool isLive(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return live;
}

ServiceSocket bindNew(const std::filesystem::path& socketPath, mode_t mode) {
    ServiceSocket result;
    const auto text = socketPath.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (text.size() >= sizeof address.sun_path) {
        result.error = "socket path too long: " + text;
        return result;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    std::error_code ignored;
    const auto folder = socketPath.parent_path();
    if (!std::filesystem::is_directory(folder, ignored)) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            result.error = "cannot make " + folder.string() + ": " + error.message();
            return result;
        }
        ::chmod(folder.c_str(), 0755);
    }

    struct stat existing {};
    if (::lstat(text.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            result.error = text + " exists and is not a socket";
            return result;
        }
        if (isLive(address)) {
            result.error = "a listener already answers on " + text;
            return result;
        }
        ::unlink(text.c_str());
    }

    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        result.error = describe("cannot make a socket", errno);
        return result;
    }
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        result.error = describe("cannot bind " + text, errno);
        ::close(descriptor);
        return result;
    }
    // Nothing can connect before listen(): the mode is the final one from the first connection on.
    if (::chmod(text.c_str(), mode) != 0 || ::listen(descriptor, SOMAXCONN) != 0) {
        result.error = describe("cannot listen on " + text, errno);
        ::close(descriptor);
        ::unlink(text.c_str());
        return result;
    }
    result.descriptor = descriptor;
    return result;
}

} // namespace

ServiceSocket listeningSocket(const std::string& serviceName, mode_t mode) {
    const auto socketPath = paths::serviceSocket(serviceName);
    if (const auto descriptor = handedOverSocket(serviceName, socketPath)) {
        // The socket unit chose the mode; one that admits more than this service allows is refused.
        const auto path = boundPath(*descriptor);
        struct stat status {};
        if (!path || ::stat(path->c_str(), &status) != 0 || (status.st_mode & 0777 & ~mode) != 0) {
            char wanted[8];
            std::snprintf(wanted, sizeof wanted, "%04o", static_cast<unsigned>(mode));
            return ServiceSocket{
                -1, true, "the socket handed over for " + serviceName + " admits more than mode " + wanted};
        }
        makeNonBlockingAndPrivate(*descriptor);
        // Listening again makes this process the one that connecting peers learn from the socket; a socket
        // systemd made would otherwise name systemd.
        ::listen(*descriptor, SOMAXCONN);
        return ServiceSocket{*descriptor, true, {}};
    }
    return bindNew(socketPath, mode);
}

} // namespace halvern::launch
