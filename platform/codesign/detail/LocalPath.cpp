#include "platform/codesign/detail/LocalPath.h"

#include "platform/codesign/detail/FileDescriptor.h"
#include "platform/files/FileIdentity.h"

#include <algorithm>
#include <cerrno>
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

// The file an absolute `path` leads to, opened for its identity alone, one component at a time with none a
// symbolic link; an invalid descriptor when it does not lead to one that way.
FileDescriptor openComponentsWithoutLinks(std::string_view path) {
    if (!path.starts_with('/')) {
        return FileDescriptor();
    }
    FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = 1;
    while (current.valid() && start < path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string component(path.substr(start, end - start));
        start = end + 1;
        if (component.empty()) {
            continue;
        }
        if (component == "." || component == "..") {
            return FileDescriptor(); // a program's path as the kernel gives it holds neither
        }
        FileDescriptor next(::openat(current.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!next.valid() || ::fstat(next.get(), &status) != 0 || S_ISLNK(status.st_mode)) {
            return FileDescriptor();
        }
        current = std::move(next);
    }
    return current;
}

// Whether `path` leads to the file with status `file` here through no symbolic link: a path that names it
// through one is not the file's own.
bool names(const std::string& path, const files::FileIdentity& file) {
    const FileDescriptor opened = openWithoutLinks(path);
    return opened.valid() && files::identityOf(opened.get()) == file;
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

FileDescriptor openWithoutLinks(const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    FileDescriptor opened(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    if (!opened.valid() && (errno == ENOSYS || errno == EPERM)) {
        // A system call filter that cannot read openat2's flags refuses the call (a service under systemd's
        // RestrictSUIDSGID is answered ENOSYS): the same walk, a component at a time.
        opened = openComponentsWithoutLinks(path);
    }
    return opened;
}

std::optional<std::filesystem::path> localPath(int processFolder, int file, const std::filesystem::path& shown,
                                               bool deleted) {
    const auto running = files::identityOf(file);
    if (!running) {
        return std::nullopt;
    }
    // Nearly always: the process shares this view, or its own shows the file where this one does.
    if (!deleted && shown.is_absolute() && names(shown.string(), *running)) {
        return shown;
    }
    // Where the file lies in its file system, from the process's own mount of it: the part of the file system
    // that mount shows (its top, marked when it was deleted) and the file's place below the mount's point.
    const auto mount = files::mountOf(file);
    if (!mount) {
        return std::nullopt;
    }
    std::optional<files::Mount> theirs;
    for (auto& each : files::mountsOf(processFolder)) {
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
    for (const auto& ours : files::mountsOf(self.get())) {
        const auto inside = ours.device == theirs->device ? below(inFileSystem, ours.root) : std::nullopt;
        if (!inside) {
            continue;
        }
        auto candidate = joined(ours.point, *inside);
        if (!deleted && names(candidate, *running)) {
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
