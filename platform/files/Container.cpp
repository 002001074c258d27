/*
 * Finds, makes and secures the application-group container and the files shared in it.
 * applicationGroupContainer only inspects the folder. makeApplicationGroupContainer makes the
 * folders above it and the folder itself, then runs the same steps as
 * secureApplicationGroupContainer, which opens the folder without following a link and hands it to
 * secure. secureContainerFile does the same for one file. Owner and mode are changed through an
 * open descriptor, so they land on the object that was inspected, and the owner always comes from
 * applicationGroupOwner.
 */
#include "platform/files/Container.h"

#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::files {
namespace {

FileResult failure(const std::filesystem::path& location, const char* what) {
    // errno is saved before the message is built, because building the strings and calling
    // strerror may overwrite it.
    const int error = errno;
    return FileResult::failure(error,
                               std::string(what) + " " + location.string() + ": " + std::strerror(error));
}

// Gives an open file its owner and mode where they differ.
FileResult secure(int descriptor, const std::filesystem::path& location, mode_t mode) {
    const auto owner = applicationGroupOwner();
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return failure(location, "Cannot inspect");
    }
    // fchown is called only when user or group differ, so a test root, which asks for the
    // process's own ids, makes no call that needs root.
    if ((status.st_uid != owner.user || status.st_gid != owner.group) &&
        ::fchown(descriptor, owner.user, owner.group) != 0) {
        return failure(location, "Cannot give an owner to");
    }
    // After the owner: changing it may clear the set-id bits, never add permissions.
    if ((status.st_mode & 07777) != mode && ::fchmod(descriptor, mode) != 0) {
        return failure(location, "Cannot set the mode of");
    }
    return FileResult::success();
}

} // namespace

Container applicationGroupContainer() {
    Container container{paths::applicationGroupContainer(), ContainerStatus::missing};
    struct stat status {};
    // stat follows links, so a link to a folder counts as present here, even though
    // secureApplicationGroupContainer refuses it.
    if (::stat(container.location.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return container;
    }
    // AT_EACCESS checks the effective ids, which are the ones later open and mkdir calls are
    // judged by.
    container.status = ::faccessat(AT_FDCWD, container.location.c_str(), W_OK | X_OK, AT_EACCESS) == 0
                           ? ContainerStatus::available
                           : ContainerStatus::notWritable;
    return container;
}

ContainerOwner applicationGroupOwner() {
    // Only an effective-root process with no paths::root() gets root and the group; every other
    // process owns the container itself.
    const bool installation = ::geteuid() == 0 && paths::root().empty();
    if (!installation) {
        return {::geteuid(), ::getegid()};
    }
    // Looked up once: the group does not come and go while the programs run.
    static const ContainerOwner owner = [] {
        // Any nonzero answer or null result, including a buffer too small for a large group entry,
        // is treated as no group.
        std::string buffer(16384, '\0');
        struct group entry {};
        struct group* found = nullptr;
        if (::getgrnam_r(applicationGroupName, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
            return ContainerOwner{0, found->gr_gid};
        }
        Logger("com.tovesmark.halvern", "files")
            .error(
                "There is no group {}: the application-group container belongs to group {} instead, and no "
                "desktop user can read the group's defaults",
                applicationGroupName, ::getegid());
        // Because the static initializer runs once, this fallback is logged only once per process.
        return ContainerOwner{0, ::getegid()};
    }();
    return owner;
}

FileResult makeApplicationGroupContainer() {
    const auto location = paths::applicationGroupContainer();
    std::error_code error;
    std::filesystem::create_directories(location.parent_path(), error);
    if (error) {
        return FileResult::failure(error.value(),
                                   "Cannot make " + location.parent_path().string() + ": " + error.message());
    }
    // An existing entry of any kind is accepted here; the following open with O_DIRECTORY and
    // O_NOFOLLOW fails unless it is a real folder.
    if (::mkdir(location.c_str(), containerMode) != 0 && errno != EEXIST) {
        return failure(location, "Cannot make");
    }
    return secureApplicationGroupContainer();
}

FileResult secureApplicationGroupContainer() {
    const auto location = paths::applicationGroupContainer();
    const int descriptor = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return failure(location, "Cannot open the folder");
    }
    auto secured = secure(descriptor, location, containerMode);
    ::close(descriptor);
    return secured;
}

FileResult secureContainerFile(const std::filesystem::path& file, mode_t mode) {
    // Non-blocking: a FIFO in the file's place must not hold the caller.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        // A missing file succeeds, so callers may secure a file that has not been written yet.
        return errno == ENOENT ? FileResult::success() : failure(file, "Cannot open");
    }
    struct stat status {};
    FileResult secured = FileResult::success();
    if (::fstat(descriptor, &status) != 0) {
        secured = failure(file, "Cannot inspect");
    } else if (!S_ISREG(status.st_mode)) {
        secured = FileResult::failure(EINVAL, file.string() + " is not a regular file");
    } else {
        secured = secure(descriptor, file, mode);
    }
    ::close(descriptor);
    return secured;
}

} // namespace halvern::files
