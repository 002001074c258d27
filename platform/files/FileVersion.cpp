#include "platform/files/FileVersion.h"

#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace halvern::files {

std::optional<FileVersion> versionOf(int file) {
    struct stat status {};
    struct statfs volume {};
    if (::fstat(file, &status) != 0 || ::fstatfs(file, &volume) != 0 || volume.f_type == FUSE_SUPER_MAGIC) {
        return std::nullopt;
    }
    FileVersion version{identityOf(status),
                        {static_cast<std::int64_t>(status.st_ctim.tv_sec), static_cast<std::uint32_t>(status.st_ctim.tv_nsec)},
                        {}};
    if (volume.f_type == BTRFS_SUPER_MAGIC) {
        // Open to every user since Linux 4.18, for any file of the subvolume. It may answer 1 for a filled answer
        // (the last search's result): only a negative answer fails.
        btrfs_ioctl_get_subvol_info_args subvolume {};
        if (::ioctl(file, BTRFS_IOC_GET_SUBVOL_INFO, &subvolume) < 0) {
            return std::nullopt;
        }
        static constexpr char digits[] = "0123456789abcdef";
        version.volume = "btrfs:";
        for (const auto byte : subvolume.uuid) {
            version.volume += digits[byte >> 4];
            version.volume += digits[byte & 0xf];
        }
    }
    return version;
}

} // namespace halvern::files
