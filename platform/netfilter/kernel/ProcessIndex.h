#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvern::netfilter::kernel {

// Which process holds a socket.
class SocketHolders {
public:
    virtual ~SocketHolders() = default;
    // The process holding the socket with this inode, or nothing when no live process holds it.
    virtual std::optional<pid_t> ownerOf(std::uint64_t inode) = 0;
};

// Which process holds a socket, by the socket's inode, from the socket links in /proc/<pid>/fd. A full
// scan of /proc is slow (tens of milliseconds with a few hundred processes), so the index is kept
// incrementally: a miss first rescans the processes that recently owned sockets, then the processes that
// appeared since the last listing, and only then the rest. Every table is bounded. Used by one thread.
class ProcessIndex : public SocketHolders {
public:
    static constexpr std::size_t inodeCapacity = 262'144;
    static constexpr std::size_t recentOwnerCount = 16;

    // `procRoot` is /proc; tests may point it elsewhere.
    explicit ProcessIndex(std::string procRoot = "/proc");

    // Indexes every process now, so that the first lookups do not pay for it.
    void refresh();

    std::optional<pid_t> ownerOf(std::uint64_t inode) override;

    struct Statistics {
        std::uint64_t hits = 0;
        std::uint64_t recentScans = 0;
        std::uint64_t newProcessScans = 0;
        std::uint64_t fullScans = 0;
        std::uint64_t misses = 0;
    };
    const Statistics& statistics() const { return counts; }

private:
    // Reads the process's socket links into the index; whether the process exists.
    bool scanProcess(pid_t pid);
    // The pids /proc lists now.
    std::vector<pid_t> listProcesses() const;
    // A process and the descriptor it held a socket by, when it was scanned.
    struct Holder {
        pid_t pid = 0;
        int descriptor = -1;
    };
    void noteOwner(pid_t pid);
    bool stillHolds(const Holder& holder, std::uint64_t inode) const;

    const std::string procRoot;
    std::unordered_map<std::uint64_t, Holder> owners; // socket inode → where it was last seen held
    std::unordered_set<pid_t> known;                 // pids seen in a listing
    std::deque<pid_t> recentOwners;                  // most recent first
    std::vector<pid_t> unscanned;                    // new pids listed but not yet looked into
    Statistics counts;
};

} // namespace halvern::netfilter::kernel
