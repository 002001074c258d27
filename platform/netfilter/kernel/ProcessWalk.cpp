#include "platform/netfilter/kernel/ProcessWalk.h"

#include "platform/codesign/ProgramStart.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/kcmp.h>
#include <linux/nsfs.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace halvern::netfilter::kernel {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The inode of "socket:[<inode>]".
std::optional<std::uint64_t> socketIn(std::string_view link) {
    if (link.size() < 10 || link.substr(0, 8) != "socket:[" || link.back() != ']') {
        return std::nullopt;
    }
    return number(link.substr(8, link.size() - 9));
}

// The text of a small file below an open folder (at most `limit` bytes); nothing when it cannot be read or is
// longer.
std::optional<std::string> readBelow(int folder, const char* name, std::size_t limit) {
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        if (length <= 0 || text.size() + static_cast<std::size_t>(length) > limit) {
            ::close(fd);
            if (length == 0) {
                return text;
            }
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(length));
    }
}

// A ring's fdinfo lists its registered files after "UserFiles:", one a line ("    0: socket:[1234]"): the
// sockets' inodes; nothing when it cannot be read whole.
std::optional<std::vector<std::uint64_t>> ringSockets(int task, int descriptor) {
    char path[48];
    std::snprintf(path, sizeof path, "fdinfo/%d", descriptor);
    const auto text = readBelow(task, path, 1 << 20);
    if (!text) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> sockets;
    bool files = false;
    for (std::size_t start = 0; start < text->size();) {
        const std::size_t end = std::min(text->find('\n', start), text->size());
        const std::string_view line(text->data() + start, end - start);
        start = end + 1;
        if (line.rfind("UserFiles:", 0) == 0) {
            files = true;
            continue;
        }
        const std::size_t colon = line.find(": ");
        if (!files || colon == std::string_view::npos || line.empty() || line.front() != ' ') {
            files = files && (line.empty() || line.front() == ' ');
            continue;
        }
        if (const auto inode = socketIn(line.substr(colon + 2))) {
            sockets.push_back(*inode);
        }
    }
    return sockets;
}

// Whether the process maps an io_uring ring (its queues), streaming /proc/<pid>/maps.
bool mapsRing(int process) {
    const int fd = ::openat(process, "maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    constexpr std::string_view name = "anon_inode:[io_uring]";
    char buffer[65536];
    std::size_t kept = 0; // the end of the last read, which may begin the name
    bool found = false;
    for (ssize_t length; !found && (length = ::read(fd, buffer + kept, sizeof buffer - kept)) > 0;) {
        const std::string_view text(buffer, kept + static_cast<std::size_t>(length));
        found = text.find(name) != std::string_view::npos;
        kept = std::min(text.size(), name.size() - 1);
        std::memmove(buffer, buffer + text.size() - kept, kept);
    }
    ::close(fd);
    return found;
}

std::optional<std::uint64_t> namespaceInode(int folder, const char* path) {
    struct stat status {};
    if (::fstatat(folder, path, &status, *path == '\0' ? AT_EMPTY_PATH : 0) != 0) {
        return std::nullopt;
    }
    return status.st_ino;
}

} // namespace

std::optional<std::uint32_t> ProcessWalk::accountableUser(int process) const {
    const auto status = readBelow(process, "status", 16384);
    if (!status) {
        return std::nullopt;
    }
    const std::size_t line = status->find("\nUid:\t");
    if (line == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t start = line + 6;
    const auto user = number(std::string_view(*status).substr(start, status->find('\t', start) - start));
    if (!user) {
        return std::nullopt;
    }
    // In a user namespace of its own making, any user may run as any number: the maker of the outermost one
    // counts.
    static const auto own = namespaceInode(AT_FDCWD, "/proc/self/ns/user");
    const auto space = namespaceInode(process, "ns/user");
    if (!own || !space || *space == *own) {
        return static_cast<std::uint32_t>(*user);
    }
    int current = ::openat(process, "ns/user", O_RDONLY | O_CLOEXEC);
    std::uint32_t owner = static_cast<std::uint32_t>(*user);
    for (int depth = 0; current >= 0 && depth < 33; ++depth) {
        uid_t maker = 0;
        if (::ioctl(current, NS_GET_OWNER_UID, &maker) == 0) {
            owner = maker;
        }
        const int parent = ::ioctl(current, NS_GET_PARENT);
        ::close(current);
        current = parent;
        if (current >= 0 && namespaceInode(current, "") == own) {
            break;
        }
    }
    if (current >= 0) {
        ::close(current);
    }
    return owner;
}

bool ProcessWalk::walkTable(int task, SocketHolder holder, std::size_t& links, bool& rings,
                            const std::function<void(std::uint64_t, const SocketHolder&)>& found) const {
    const int folder = ::openat(task, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = folder >= 0 ? ::fdopendir(folder) : nullptr;
    if (entries == nullptr) {
        if (folder >= 0) {
            ::close(folder);
        }
        return true;
    }
    std::vector<std::pair<std::uint64_t, int>> sockets;
    bool unlisted = false;
    bool whole = true;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        if (++links > userLinkBudget) {
            whole = false;
            break;
        }
        char target[64];
        const ssize_t length = ::readlinkat(folder, entry->d_name, target, sizeof target - 1);
        const auto descriptor = number(entry->d_name);
        if (length <= 0 || !descriptor || *descriptor > 0x7fffffff) {
            continue;
        }
        const std::string_view link(target, static_cast<std::size_t>(length));
        if (const auto inode = socketIn(link)) {
            // A descriptor in flight in a Unix socket's queue is read by no one until it is received, and /proc
            // shows which it is only then: it is seen where the next census finds it.
            sockets.emplace_back(*inode, static_cast<int>(*descriptor));
        } else if (link == "anon_inode:[io_uring]") {
            rings = true;
            const auto registered = ringSockets(task, static_cast<int>(*descriptor));
            unlisted = unlisted || !registered;
            for (const std::uint64_t inode : registered.value_or(std::vector<std::uint64_t>{})) {
                sockets.emplace_back(inode, -1);
            }
        }
    }
    ::closedir(entries);
    if (sockets.empty() && !unlisted && whole) {
        return true;
    }
    // Its program is read after its sockets: one it exec'd meanwhile holds what it kept of them. A task without
    // one has let go of its memory as it exits (or has gone): it reads nothing again. Outside the host's user
    // namespace a process may have renamed its program (prctl(PR_SET_MM)), and what it exec'd is not known
    // here: its program cannot be told.
    const auto program = files::identityAt(task, "exe");
    if (!program && errno == ENOENT) {
        return whole;
    }
    holder.program = codesign::sameUserNamespace(task) ? program.value_or(files::FileIdentity{}) : files::FileIdentity{};
    for (const auto& [inode, descriptor] : sockets) {
        holder.descriptor = descriptor;
        found(inode, holder);
    }
    if (unlisted || !whole) {
        holder.descriptor = -1;
        found(0, holder);
    }
    return whole;
}

bool ProcessWalk::operator()(const std::function<void(std::uint64_t, const SocketHolder&)>& found) const {
    DIR* listing = ::opendir(procRoot.c_str());
    if (listing == nullptr) {
        return false;
    }
    std::vector<pid_t> pids;
    while (const dirent* entry = ::readdir(listing)) {
        if (const auto pid =
                entry->d_name[0] >= '1' && entry->d_name[0] <= '9' ? number(entry->d_name) : std::nullopt;
            pid && *pid <= 0x7fffffff) {
            pids.push_back(static_cast<pid_t>(*pid));
        }
    }
    ::closedir(listing);
    std::sort(pids.begin(), pids.end());
    // Each user's descriptors read, so that one user's many cost the others nothing: past its budget a user's
    // holds are unlisted, and its further processes not read.
    std::unordered_map<std::uint32_t, std::size_t> linksByUser;
    for (const pid_t pid : pids) {
        char path[64];
        std::snprintf(path, sizeof path, "%s/%d", procRoot.c_str(), static_cast<int>(pid));
        const int process = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int tasks = process >= 0 ? ::openat(process, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        const auto user = process >= 0 ? accountableUser(process) : std::nullopt;
        const int listingFd = tasks >= 0 ? ::fcntl(tasks, F_DUPFD_CLOEXEC, 0) : -1;
        DIR* entries = listingFd >= 0 && user ? ::fdopendir(listingFd) : nullptr;
        if (entries == nullptr) {
            for (const int fd : {listingFd, tasks, process}) {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
            continue; // gone
        }
        std::size_t& links = linksByUser[*user];
        bool whole = links <= userLinkBudget;
        bool rings = false;
        while (whole) {
            const dirent* entry = ::readdir(entries);
            if (entry == nullptr) {
                break;
            }
            const auto tid = number(entry->d_name);
            if (!tid || *tid > 0x7fffffff) {
                continue;
            }
            const auto thread = static_cast<pid_t>(*tid);
            // A thread that shares its process's descriptor table adds nothing (the kernel says whether it
            // does; where it cannot, the thread is looked into).
            if (thread != pid && ::syscall(SYS_kcmp, pid, thread, KCMP_FILES, 0, 0) == 0) {
                continue;
            }
            const int task = ::openat(tasks, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (task >= 0) {
                whole = walkTable(task, SocketHolder{pid, thread, -1, {}, *user}, links, rings, found);
                ::close(task);
            }
        }
        // A ring it maps but holds no descriptor of is held through a thread, where /proc does not show its files.
        if (whole && !rings && mapsRing(process)) {
            found(0, SocketHolder{pid, pid, -1, {}, *user});
        }
        ::closedir(entries);
        ::close(tasks);
        ::close(process);
    }
    return true;
}

} // namespace halvern::netfilter::kernel
