#pragma once

#include "platform/netfilter/kernel/HolderRecord.h"
#include "platform/netfilter/kernel/ProcessIndex.h"
#include "platform/netfilter/kernel/SocketDiagnostics.h"

#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <unordered_map>

namespace halvern::netfilter::kernel {

class DeliveryGate;

// Every program that ever held or read a socket: its record, the one account of a socket's holders the judge
// asks. It is only ever added to while the socket lives, so that a program that holds the socket for a moment,
// or keeps it out of sight between reads, stays on it.
class SocketHolders {
public:
    virtual ~SocketHolders() = default;
    // The socket's record as it stands; nothing when it cannot be told yet (asked again a moment later, it can).
    virtual std::optional<HolderRecord> recordOf(const SocketFacts& socket) = 0;
    // Whether the socket's record has grown past `version`, as far as can be told without looking anew (the
    // passes over open flows ask, where the kernel does not tell of it as it happens).
    virtual bool grownPast(std::uint64_t inode, std::uint64_t version) {
        (void)inode;
        (void)version;
        return false;
    }
    // The process holding the socket with this inode, or nothing when no live process holds it (the sender of
    // a flow, where the kernel records no senders).
    virtual std::optional<pid_t> ownerOf(std::uint64_t inode) = 0;
};

// The kernel's records (SocketRecord.h): handed over with each socket its lookup finds, with what arrived for it
// since it was last delivered to or read. A socket made before the kernel's programs were loaded has what the
// census at their start found holding it, and what came since. Used by one thread.
class KernelSocketHolders : public SocketHolders {
public:
    KernelSocketHolders(DeliveryGate& gate, ProcessIndex& processes) : gate(gate), processes(processes) {}

    std::optional<HolderRecord> recordOf(const SocketFacts& socket) override;
    std::optional<pid_t> ownerOf(std::uint64_t inode) override;

private:
    DeliveryGate& gate;
    ProcessIndex& processes;
};

// Without the kernel's records: every program a census of the processes found holding the socket, kept while
// the socket lives (a census only adds to it). A holder that comes and goes between two censuses is not seen.
// Used by one thread.
class CensusSocketHolders : public SocketHolders {
public:
    // Records kept at most: past them, those of sockets no census lists any more go first.
    static constexpr std::size_t capacity = 262'144;

    explicit CensusSocketHolders(ProcessIndex& processes) : processes(processes) {}

    std::optional<HolderRecord> recordOf(const SocketFacts& socket) override;
    bool grownPast(std::uint64_t inode, std::uint64_t version) override;
    std::optional<pid_t> ownerOf(std::uint64_t inode) override;

private:
    // Adds what a census lists to the socket's record: the record, with a holder that cannot be named where this
    // census could not name one.
    HolderRecord addListed(std::uint64_t inode, const std::vector<SocketHolder>& holders);

    ProcessIndex& processes;
    std::unordered_map<std::uint64_t, HolderRecord> records; // by socket inode
};

} // namespace halvern::netfilter::kernel
