/*
 * Lists the sockets a live process holds by reading its /proc folder, and judges from such a list
 * whether the process owns the bus connections named for it. socketsHeldBy reads each descriptor's
 * link target, its close-on-exec flag from fdinfo and, when asked, its Unix peer into a HeldSocket
 * list. ownsItsBusConnections weighs that list against the inodes of the bus daemon's sockets.
 * Descriptor closes each descriptor it opened when its scope ends.
 */
#include "app/automation/scripting/BusConnectionOwner.h"

#include "platform/xpc/UnixSocketPeer.h"

#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace halvern {
namespace {

// More descriptors than a program that calls Halvern keeps open; a process holding more is not read further.
constexpr int largestDescriptorScan = 4096;

// Holds one descriptor and closes it at scope end, unless it is negative (a failed open). Copying
// is deleted so that no descriptor is closed twice.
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
    // A descriptor that failed to open or an empty or failed read counts as not closing on exec.
    // At most 511 bytes are read.
    const auto count = info.get() >= 0 ? ::read(info.get(), text, sizeof text - 1) : -1;
    if (count <= 0) {
        return false;
    }
    const std::string_view content(text, static_cast<std::size_t>(count));
    constexpr std::string_view label = "flags:\t";
    const auto at = content.find(label);
    unsigned long flags = 0;
    // The number after "flags:\t" is parsed in base 8 up to the first non-octal character, then
    // its O_CLOEXEC bit is tested.
    return at != std::string_view::npos &&
           std::from_chars(content.data() + at + label.size(), content.data() + content.size(), flags, 8).ec ==
               std::errc() &&
           (flags & O_CLOEXEC) != 0;
}

} // namespace

bool ownsItsBusConnections(const std::vector<HeldSocket>& sockets, const std::set<ino_t>& daemonSockets,
                           int connectionsNamed) {
    // A socket whose peer the daemon holds but which stays open across exec rejects the process at
    // once. For example, with 2 connections named and 3 such sockets all closing on exec, the
    // result is true. With 0 connections named it is always false.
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
    // On success, fdopendir takes over `list` and closedir closes it, so `list` is closed by hand
    // only when fdopendir failed.
    DIR* descriptors = list >= 0 ? ::fdopendir(list) : nullptr;
    if (descriptors == nullptr) {
        if (list >= 0) {
            ::close(list);
        }
        return std::nullopt;
    }
    std::vector<HeldSocket> sockets;
    int scanned = 0;
    bool whole = true;
    while (const dirent* entry = ::readdir(descriptors)) {
        int number = -1;
        const std::string_view name(entry->d_name);
        // Skips "." and ".." (no number) and the standard descriptors 0 to 2.
        if (std::from_chars(name.data(), name.data() + name.size(), number).ec != std::errc() || number < 3) {
            continue;
        }
        // Past the limit the list is dropped entirely, so a partial scan never passes as a whole
        // one.
        if (++scanned > largestDescriptorScan) {
            whole = false;
            break;
        }
        char target[64];
        const auto length = ::readlinkat(list, entry->d_name, target, sizeof target - 1);
        // readlinkat does not terminate the text, so the view takes `length` bytes. A failed read
        // (-1) leaves it empty, and the entry is skipped. For "socket:[12345]", parsing stops at
        // ']' and yields 12345.
        const std::string_view link(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        constexpr std::string_view prefix = "socket:[";
        unsigned long inode = 0;
        if (!link.starts_with(prefix) ||
            std::from_chars(link.data() + prefix.size(), link.data() + link.size(), inode).ec != std::errc()) {
            continue;
        }
        sockets.push_back({static_cast<ino_t>(inode), closesOnExec(folder.get(), entry->d_name),
                           withPeers ? xpc::unixSocketPeer(inode) : std::nullopt});
    }
    ::closedir(descriptors);
    if (!whole) {
        return std::nullopt;
    }
    return sockets;
}

} // namespace halvern
