#pragma once

#include "platform/files/AtomicFile.h"

#include <filesystem>
#include <sys/types.h>

namespace halvern::files {

enum class ContainerStatus { available, missing, notWritable };

struct Container {
    std::filesystem::path location;
    ContainerStatus status = ContainerStatus::missing;

    bool isAvailable() const { return status == ContainerStatus::available; }
};

// The application-group container (paths::applicationGroupContainer()): available when it is a folder this
// process can write to; missing or not writable otherwise.
Container applicationGroupContainer();

// Only root changes the container; members of this group read it (the desktop user is one).
inline constexpr const char* applicationGroupName = "halvern";
inline constexpr mode_t containerMode = 0750;

// Who the container and the files shared in it belong to. In an installation (a root process, HALVERN_ROOT
// unset): root and the group `halvern`, or the process's own group when there is no such group (logged once).
// In a test root (HALVERN_ROOT set, or a process that is not root): the process's own user and group, with
// the same modes.
struct ContainerOwner {
    uid_t user = 0;
    gid_t group = 0;
};
ContainerOwner applicationGroupOwner();

// Gives the container its owner and mode 0750: one made with looser modes (by an earlier version, or by
// hand) is tightened. Fails when it is missing, not a folder (a link to one included) or cannot be given its
// owner and mode. Files inside keep their own modes.
FileResult secureApplicationGroupContainer();
// The same, making the container first when it is missing (and the folders above it).
FileResult makeApplicationGroupContainer();

// Gives a file in the container the container's owner and `mode`, without following a link. A missing file
// is no failure; anything but a regular file is.
FileResult secureContainerFile(const std::filesystem::path& file, mode_t mode);

} // namespace halvern::files
