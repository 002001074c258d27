#pragma once

#include <cstdint>

namespace halvern::codesign {

// An executable file as the kernel names it: its device (as stat() gives st_dev) and inode. An audit token
// names a process's executable by inode number alone, which a file on another file system can share; one
// who saw the process act knows the device too.
struct ExecutableFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const ExecutableFile&, const ExecutableFile&) = default;
};

} // namespace halvern::codesign
