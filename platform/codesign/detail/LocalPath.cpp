#include "platform/codesign/detail/LocalPath.h"

#include "platform/codesign/detail/FileDescriptor.h"
#include "platform/files/BoundedRead.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace halvern::codesign::detail {
namespace {

// One line of a mountinfo file: a mount of a file system, which part of it, and where.
struct Mount {
    std::uint64_t id = 0;
    std::string device; // "major:minor"
    std::string root;   // where the mount's top lies in its file system
    std::string point;  // where the mount is, in the namespace of the process whose table it is
};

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

std::vector<Mount> mountsOf(int processFolder) {
    std::vector<Mount> mounts;
    const FileDescriptor table(::openat(processFolder, "mountinfo", O_RDONLY | O_CLOEXEC));
    const auto bytes = table.valid() ? files::readAtMost(table.get(), largestMountTable) : std::nullopt;
    if (!bytes || bytes->size() >= largestMountTable) {
        return mounts;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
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
        if (!complete ||
            std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), mount.id).ec != std::errc()) {
            continue;
        }
        mount.device = fields[2];
        mount.root = unescaped(fields[3]);
        mount.point = unescaped(fields[4]);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

// The mount an open file was opened through (for a process's executable: the one it was started through).
std::optional<std::uint64_t> mountOf(int file) {
    struct statx status {};
    if (::statx(file, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 || (status.stx_mask & STATX_MNT_ID) == 0) {
        return std::nullopt;
    }
    return status.stx_mnt_id;
}

// Whether `path` leads to the file with status `file` here through no symbolic link: a path that names it
// through one is not the file's own.
bool names(const std::string& path, const struct stat& file) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const FileDescriptor opened(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    struct stat found {};
    return opened.valid() && ::fstat(opened.get(), &found) == 0 && found.st_dev == file.st_dev &&
           found.st_ino == file.st_ino;
}

// The part of `path` below the folder `folder` ("" for the folder itself); nothing when it does not lie there.
std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
    if (folder == "/") {
        return path.starts_with('/') ? std::optional(path.substr(1)) : std::nullopt;
    }
    if (path == folder) {
        return std::string_view();
    }
    if (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/') {
        return path.substr(folder.size() + 1);
    }
    return std::nullopt;
}

std::string joined(std::string_view folder, std::string_view rest) {
    std::string path(folder);
    if (!rest.empty()) {
        if (!path.ends_with('/')) {
            path.push_back('/');
        }
        path += rest;
    }
    return path;
}

} // namespace

std::optional<std::filesystem::path> localPath(int processFolder, int file, const std::filesystem::path& shown,
                                               bool deleted) {
    struct stat running {};
    if (::fstat(file, &running) != 0) {
        return std::nullopt;
    }
    // Nearly always: the process shares this view, or its own shows the file where this one does.
    if (!deleted && shown.is_absolute() && names(shown.string(), running)) {
        return shown;
    }
    // Where the file lies in its file system, from the process's own mount of it: the part of the file system
    // that mount shows (its top, marked when it was deleted) and the file's place below the mount's point.
    const auto mount = mountOf(file);
    if (!mount) {
        return std::nullopt;
    }
    std::optional<Mount> theirs;
    for (auto& each : mountsOf(processFolder)) {
        if (each.id == *mount) {
            theirs = std::move(each);
            break;
        }
    }
    const std::string shownText = shown.string();
    const auto rest = theirs ? below(shownText, theirs->point) : std::nullopt;
    if (!rest) {
        return std::nullopt;
    }
    constexpr std::string_view deletedMark = "//deleted";
    std::string_view top = theirs->root;
    if (top.ends_with(deletedMark)) {
        top.remove_suffix(deletedMark.size());
    }
    const std::string inFileSystem = joined(top.empty() ? "/" : top, *rest);

    // The same place through this namespace's mounts of that file system. A deleted file can be checked against
    // none: it is named by the mount that shows the most particular part of the file system holding it.
    const FileDescriptor self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!self.valid()) {
        return std::nullopt;
    }
    std::optional<std::string> lastPlace;
    std::size_t closest = 0;
    for (const auto& ours : mountsOf(self.get())) {
        const auto inside = ours.device == theirs->device ? below(inFileSystem, ours.root) : std::nullopt;
        if (!inside) {
            continue;
        }
        auto candidate = joined(ours.point, *inside);
        if (!deleted && names(candidate, running)) {
            return candidate;
        }
        if (deleted && (!lastPlace || ours.root.size() >= closest)) {
            closest = ours.root.size();
            lastPlace = std::move(candidate);
        }
    }
    if (lastPlace) {
        return std::filesystem::path(*lastPlace);
    }
    return std::nullopt;
}

} // namespace halvern::codesign::detail
