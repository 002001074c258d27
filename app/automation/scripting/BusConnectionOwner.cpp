#include "app/automation/scripting/BusConnectionOwner.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern {
namespace {

// More descriptors than a program that calls Halvern keeps open; a process holding more is not read further.
constexpr int largestDescriptorScan = 4096;

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor(descriptor) {}
    ~Descriptor() {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor; }

private:
    int descriptor;
};

// Whether the descriptor `name` of the process behind `folder` closes on exec, as its fdinfo's octal flags say.
bool closesOnExec(int folder, const char* name) {
    const Descriptor info(::openat(folder, ("fdinfo/" + std::string(name)).c_str(), O_RDONLY | O_CLOEXEC));
    char text[512];
    const auto count = info.get() >= 0 ? ::read(info.get(), text, sizeof text - 1) : -1;
    if (count <= 0) {
        return false;
    }
    const std::string_view content(text, static_cast<std::size_t>(count));
    constexpr std::string_view label = "flags:\t";
    const auto at = content.find(label);
    unsigned long flags = 0;
    return at != std::string_view::npos &&
           std::from_chars(content.data() + at + label.size(), content.data() + content.size(), flags, 8).ec ==
               std::errc() &&
           (flags & O_CLOEXEC) != 0;
}

// The socket at the other end of the Unix socket `inode`, asked of the kernel (sock_diag); nothing for a socket
// that is not a connected Unix socket.
std::optional<ino_t> peerOf(int diagnostics, ino_t inode) {
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0U;
    message.request.udiag_ino = static_cast<__u32>(inode);
    message.request.udiag_show = UDIAG_SHOW_PEER;
    message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0U;
    if (::send(diagnostics, &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char reply[8192];
    const auto count = ::recv(diagnostics, reply, sizeof reply, 0);
    if (count <= 0) {
        return std::nullopt;
    }
    auto* header = reinterpret_cast<nlmsghdr*>(reply);
    int left = static_cast<int>(count);
    if (!NLMSG_OK(header, left) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
        return std::nullopt; // an error: no such Unix socket
    }
    const auto* found = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    if (found->udiag_ino != inode) {
        return std::nullopt;
    }
    int attributesLength = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *found));
    for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(found) + 1);
         RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength)) {
        if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(__u32)) {
            __u32 peer = 0;
            std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
            return peer != 0 ? std::optional<ino_t>(peer) : std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

bool ownsItsBusConnections(const std::vector<HeldSocket>& sockets, const std::set<ino_t>& daemonSockets,
                           int connectionsNamed) {
    int held = 0;
    for (const auto& socket : sockets) {
        if (socket.peer && daemonSockets.contains(*socket.peer)) {
            if (!socket.closesOnExec) {
                return false; // a connection kept through an exec
            }
            ++held;
        }
    }
    return connectionsNamed >= 1 && held >= connectionsNamed;
}

std::optional<std::vector<HeldSocket>> socketsHeldBy(pid_t pid, bool withPeers) {
    const Descriptor folder(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int list = folder.get() >= 0 ? ::openat(folder.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR* descriptors = list >= 0 ? ::fdopendir(list) : nullptr;
    if (descriptors == nullptr) {
        if (list >= 0) {
            ::close(list);
        }
        return std::nullopt;
    }
    const Descriptor diagnostics(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    std::vector<HeldSocket> sockets;
    int scanned = 0;
    bool whole = true;
    while (const dirent* entry = ::readdir(descriptors)) {
        int number = -1;
        const std::string_view name(entry->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), number).ec != std::errc() || number < 3) {
            continue;
        }
        if (++scanned > largestDescriptorScan) {
            whole = false;
            break;
        }
        char target[64];
        const auto length = ::readlinkat(list, entry->d_name, target, sizeof target - 1);
        const std::string_view link(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        constexpr std::string_view prefix = "socket:[";
        unsigned long inode = 0;
        if (!link.starts_with(prefix) ||
            std::from_chars(link.data() + prefix.size(), link.data() + link.size(), inode).ec != std::errc()) {
            continue;
        }
        sockets.push_back({static_cast<ino_t>(inode), closesOnExec(folder.get(), entry->d_name),
                           withPeers && diagnostics.get() >= 0 ? peerOf(diagnostics.get(), inode) : std::nullopt});
    }
    ::closedir(descriptors);
    if (!whole) {
        return std::nullopt;
    }
    return sockets;
}

} // namespace halvern
