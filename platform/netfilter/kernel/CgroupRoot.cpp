/*
 * Opens the unified mount first, then /sys/fs/cgroup, and keeps the first directory that holds
 * cgroup.procs; a directory without it is closed and the next is tried.
 */
#include "platform/netfilter/kernel/CgroupRoot.h"

#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace halvern::netfilter::kernel {

int openCgroupRoot() {
    for (const char* path : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (::faccessat(fd, "cgroup.procs", F_OK, 0) == 0) {
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

} // namespace halvern::netfilter::kernel
