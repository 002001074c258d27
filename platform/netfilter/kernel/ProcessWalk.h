#pragma once

#include "platform/netfilter/kernel/ProcessIndex.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace halvern::netfilter::kernel {

// A census of who holds which socket by a walk over /proc, where the kernel's own pass is not to be had:
// every process's descriptor tables (its first thread's, and those of its other threads that have tables of
// their own), and the registered files of the io_uring rings in them (as the rings' fdinfo lists them). A
// process mapping a ring it holds no descriptor of (one registered with a thread), whose files /proc does not
// name, has its user's holds marked unlisted (ProcessIndex), as has a user whose processes hold more descriptors
// than one user's walk reads. A descriptor in flight in a Unix socket is seen once it is received.
class ProcessWalk {
public:
    static constexpr std::size_t userLinkBudget = 65'536; // descriptors of one user's processes read at most

    explicit ProcessWalk(std::string procRoot) : procRoot(std::move(procRoot)) {}

    // Hands over each hold found (the socket's inode, and its holder; -1 as the descriptor of one held
    // through a ring), in increasing order of pid, and with the inode 0 a holder whose user's holds are not
    // all listed; false when the walk could not be made.
    bool operator()(const std::function<void(std::uint64_t inode, const SocketHolder&)>& found) const;

private:
    // The socket links of one descriptor table (the folder `fd` below `task`, an open
    // /proc/<pid>/task/<tid>), and the sockets registered in its rings (`rings` set when it holds one);
    // `links` counts every link read, and past the budget it stops (false).
    bool walkTable(int task, SocketHolder holder, std::size_t& links, bool& rings,
                   const std::function<void(std::uint64_t inode, const SocketHolder&)>& found) const;
    // The user accountable for a process (an open /proc/<pid>): its real user, or the user who made the
    // outermost user namespace it runs in; nothing when it has gone.
    std::optional<std::uint32_t> accountableUser(int process) const;

    const std::string procRoot;
};

} // namespace halvern::netfilter::kernel
