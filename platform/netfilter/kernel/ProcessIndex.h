#pragma once

#include "platform/files/FileIdentity.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvern::netfilter::kernel {

// A process found holding a socket, and the program it ran then. The pid 0 stands for a holder that cannot be named
// (its user's holds could not all be listed).
struct SocketHolder {
    pid_t pid = 0;               // the thread group
    pid_t task = 0;              // its thread whose descriptor table (or ring) holds it (most often the first: `pid`)
    int descriptor = -1;         // -1 when it is held through a ring or in flight in a Unix socket
    files::FileIdentity program; // the file it runs; {0, 0} when it could not be read
    std::uint32_t user = 0;      // accountable for it: its real user, or the maker of its outermost user namespace

    friend bool operator==(const SocketHolder&, const SocketHolder&) = default;
};

// Which process holds a socket, by the socket's inode, from the socket links in /proc/<pid>/fd. A full
// scan of /proc is slow (tens of milliseconds with a few hundred processes), so the index is kept
// incrementally: a miss first rescans the processes that recently owned sockets, then the processes that
// appeared since the last listing, and only then the rest. Every table is bounded. Used by one thread.
//
// Every holder of a socket is known only from a pass over every process (a process may hold any socket: one it
// inherited across an exec, one handed to it), so those come from a census: one pass that lists, for every
// socket, one process of each program holding it. A census is used while it is young (`censusAge`, or twenty
// times as long as it took when that is longer, so that passes take a twentieth of the host's time at most)
// and while the processes it names for the socket still hold it and still run the program it names; else a new
// one is taken, but not sooner after the last than four times as long as that took, a quarter of a second at most
// (until then the holders cannot be told). So a program that comes to hold a socket is seen within the census's
// age.
class ProcessIndex {
public:
    static constexpr std::size_t inodeCapacity = 262'144;
    static constexpr std::size_t recentOwnerCount = 16;
    static constexpr double censusAge = 0.5;         // seconds, at least
    // Seconds from one pass to the next at most, whatever the passes cost: less than a waiting flow waits.
    static constexpr double censusSpacing = 0.25;
    // Sockets a census lists (each user CENSUS_USER_SHARE at most, and as many of other namespaces'): past them,
    // the holds of the users whose sockets are left out cannot all be named.
    static constexpr std::size_t censusCapacity = 262'144;

    // One pass over every process: hands over each socket link found (its inode, and its holder), in increasing
    // order of pid; false when the pass could not be made.
    using CensusPass = std::function<bool(const std::function<void(std::uint64_t inode, const SocketHolder&)>&)>;

    // `procRoot` is /proc; tests may point it elsewhere, and give the clock (seconds) and the pass the census takes
    // (a walk over `procRoot` unless given).
    explicit ProcessIndex(std::string procRoot = "/proc", std::function<double()> clock = {},
                          CensusPass pass = {});

    // Indexes every process now, so that the first lookups do not pay for it.
    void refresh();

    // The process holding the socket with this inode, or nothing when no live process holds it.
    std::optional<pid_t> ownerOf(std::uint64_t inode);
    // Every program whose processes hold the socket, one process of each, lowest pid first, and last a holder that
    // cannot be named (pid 0) when one of them belongs to a user whose holds could not all be listed: empty when no
    // process holds it; nothing when that cannot be told yet (asked again a moment later, it can).
    std::optional<std::vector<SocketHolder>> holdersOf(std::uint64_t inode);
    // The same as the last census listed them, the processes not looked at again (a new census is taken when the
    // last is older than its age): for a look at many sockets at once.
    std::optional<std::vector<SocketHolder>> listedHoldersOf(std::uint64_t inode);

    // The census is taken by this pass from now on (one that costs less than a walk over /proc).
    void useCensusPass(CensusPass pass) { censusPass = std::move(pass); }
    // The sockets of the host's network namespace, as the kernel lists them now (false when its list is not
    // whole). Given, a census's pass is taken to list the sockets of every namespace (as a walk over /proc does):
    // each user's share counts the host's sockets alone, listed before the pass, so that a user's sockets
    // elsewhere (a container's, a sandbox's) leave what it holds here nameable; those are kept up to a share of
    // their own.
    using HostSockets = std::function<bool(std::vector<std::uint64_t>& inodes)>;
    void useHostSockets(HostSockets list) { hostSockets = std::move(list); }

    struct Statistics {
        std::uint64_t hits = 0;
        std::uint64_t recentScans = 0;
        std::uint64_t newProcessScans = 0;
        std::uint64_t fullScans = 0;
        std::uint64_t misses = 0;
        std::uint64_t censuses = 0;      // passes taken for every holder of a socket
        std::uint64_t censusWaits = 0;   // answers put off, a pass being due but too soon after the last
        std::uint64_t censusWalks = 0;   // passes through /proc where another pass was given (it failed)
        double censusSeconds = 0;        // all passes together
    };
    const Statistics& statistics() const { return counts; }

private:
    // Whether the holders the census names are all still there, holding the socket and running their programs.
    bool stillThere(std::uint64_t inode, const std::vector<SocketHolder>& holders) const;
    bool takeCensus();
    // `verified`: the processes listed are looked at again.
    std::optional<std::vector<SocketHolder>> censusHolders(std::uint64_t inode, bool verified);
    // Whether the last census may still answer: young enough.
    bool censusYoung(double now) const;
    // The holders listed, and one that cannot be named after them when any of their users' holds were not all
    // listed.
    std::vector<SocketHolder> named(const std::vector<SocketHolder>& holders) const;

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

    const std::function<double()> clock;
    CensusPass censusPass;
    HostSockets hostSockets;
    std::unordered_map<std::uint64_t, std::vector<SocketHolder>> census; // socket inode → one holder per program
    std::unordered_set<std::uint32_t> unlisted; // users whose holds the census could not all list
    bool censusComplete = false;
    std::optional<double> censusTaken;  // when the last pass began
    double censusDuration = 0;          // how long it took
};

} // namespace halvern::netfilter::kernel
