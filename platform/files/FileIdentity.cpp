#include "platform/files/FileIdentity.h"

#include "platform/files/BoundedRead.h"

#include <charconv>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>

namespace halvern::files {
namespace {

// Mount tables of a few thousand mounts are common where containers run; a longer one is not read whole.
constexpr std::size_t largestMountTable = 4 * 1024 * 1024;

// mountinfo writes a space, tab, newline or backslash of a path as a backslash and three octal digits.
std::string unescaped(std::string_view field) {
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
        unsigned value = 0;
        if (field[at] == '\\' && at + 4 <= field.size() &&
            std::from_chars(field.data() + at + 1, field.data() + at + 4, value, 8).ptr == field.data() + at + 4) {
            text.push_back(static_cast<char>(value));
            at += 3;
        } else {
            text.push_back(field[at]);
        }
    }
    return text;
}

// "major:minor" as the device number.
std::optional<std::uint64_t> deviceNumber(std::string_view text) {
    const auto colon = text.find(':');
    unsigned major = 0;
    unsigned minor = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(text.data(), text.data() + colon, major).ptr != text.data() + colon ||
        std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor).ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return ::makedev(major, minor);
}

std::vector<Mount> mountsIn(std::string_view text) {
    std::vector<Mount> mounts;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::string_view fields[5];
        bool complete = true;
        for (auto& field : fields) {
            const auto space = line.find(' ');
            if (space == std::string_view::npos) {
                complete = false;
                break;
            }
            field = line.substr(0, space);
            line.remove_prefix(space + 1);
        }
        Mount mount;
        const auto device = complete ? deviceNumber(fields[2]) : std::nullopt;
        if (!device ||
            std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), mount.id).ec != std::errc()) {
            continue;
        }
        mount.device = *device;
        mount.root = unescaped(fields[3]);
        mount.point = unescaped(fields[4]);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

// The superblock devices of this process's mounts, by mount. A mount's number is handed to another mount once it
// is gone: the table is read again whenever the kernel says this namespace's mounts changed.
class MountDevices {
public:
    std::optional<std::uint64_t> deviceOf(std::uint64_t mount) {
        const std::lock_guard guard(lock);
        // The table open is that of the mount namespace it was opened in: a process that moved to another (a test
        // does) reads its new one.
        struct stat space {};
        if (::stat("/proc/self/ns/mnt", &space) == 0 && space.st_ino != namespaceInode) {
            if (table >= 0) {
                ::close(table);
            }
            table = -1;
            current = false;
            namespaceInode = space.st_ino;
        }
        if (table < 0) {
            table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        }
        if (table < 0) {
            return std::nullopt;
        }
        pollfd changed{table, POLLPRI, 0};
        if (::poll(&changed, 1, 0) != 0) {
            current = false; // the poll took the notice; a change after it is noticed at the next call
        }
        if (const auto found = devices.find(mount); current && found != devices.end()) {
            return found->second;
        }
        if (!current) {
            reread(); // a mount of another namespace is not looked for again until the table changes
        }
        const auto found = devices.find(mount);
        return found == devices.end() ? std::nullopt : std::optional(found->second);
    }

private:
    void reread() {
        devices.clear();
        if (::lseek(table, 0, SEEK_SET) != 0) {
            return;
        }
        const auto bytes = readAtMost(table, largestMountTable);
        if (!bytes || bytes->size() >= largestMountTable) {
            return;
        }
        for (const Mount& each :
             mountsIn(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
            devices.emplace(each.id, each.device);
        }
        current = true;
    }

    std::mutex lock;
    int table = -1;                                          // behind lock
    ino_t namespaceInode = 0;                                // behind lock: the mount namespace `table` is of
    bool current = false;                                    // behind lock: `devices` is the table as it stands
    std::unordered_map<std::uint64_t, std::uint64_t> devices; // behind lock
};

MountDevices& mountDevices() {
    static auto* devices = new MountDevices; // used until the process ends, from any thread
    return *devices;
}

} // namespace

FileIdentity identityOf(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<FileIdentity> identityOf(int file) {
    struct stat status {};
    if (::fstat(file, &status) != 0) {
        return std::nullopt;
    }
    return identityOf(status);
}

std::optional<FileIdentity> identityAt(int folder, const char* path) {
    struct stat status {};
    if (::fstatat(folder, path, &status, 0) != 0) {
        return std::nullopt;
    }
    return identityOf(status);
}

std::optional<ChangeTime> changeTimeOf(int file) {
    struct statx status {};
    if (::statx(file, "", AT_EMPTY_PATH, STATX_CTIME, &status) != 0 || (status.stx_mask & STATX_CTIME) == 0) {
        return std::nullopt;
    }
    return ChangeTime{status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec};
}

std::vector<Mount> mountsOf(int processFolder) {
    const int table = ::openat(processFolder, "mountinfo", O_RDONLY | O_CLOEXEC);
    if (table < 0) {
        return {};
    }
    const auto bytes = readAtMost(table, largestMountTable);
    ::close(table);
    if (!bytes || bytes->size() >= largestMountTable) {
        return {};
    }
    return mountsIn(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<std::uint64_t> mountOf(int file) {
    struct statx status {};
    if (::statx(file, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 || (status.stx_mask & STATX_MNT_ID) == 0) {
        return std::nullopt;
    }
    return status.stx_mnt_id;
}

std::optional<std::uint64_t> superblockDevice(int file, int processFolder) {
    const auto mount = mountOf(file);
    if (!mount) {
        return std::nullopt;
    }
    if (const auto device = mountDevices().deviceOf(*mount)) {
        return device;
    }
    if (processFolder >= 0) {
        for (const Mount& theirs : mountsOf(processFolder)) {
            if (theirs.id == *mount) {
                return theirs.device;
            }
        }
    }
    return std::nullopt;
}

bool isMappedFile(std::uint64_t mappedDevice, std::uint64_t mappedInode, int file, int processFolder) {
    const auto identity = identityOf(file);
    return identity && identity->inode == mappedInode && superblockDevice(file, processFolder) == mappedDevice;
}

} // namespace halvern::files
