#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstdint>
#include <functional>
#include <optional>

struct nfct_handle;

namespace halvern::netfilter::kernel {

// One connection-tracking entry: its tuple as its first packet went (`local` is the originator), the bytes
// each way (IP packets, headers included) and, for TCP, its state.
struct ConntrackEntry {
    FlowTuple original;
    std::uint64_t originalBytes = 0;
    std::uint64_t replyBytes = 0;
    std::optional<std::uint8_t> tcpState; // TCP_CONNTRACK_*
};

// The kernel's connection tracking (libnetfilter_conntrack) of the host's network namespace: per-connection
// byte counts, read by dumping the table, and the mark that ends a connection. The table is read whole at
// each pass rather than followed through its events, which arrive late and are lost in bursts here; a dump
// misses nothing. Used by one thread.
class ConntrackTable {
public:
    ConntrackTable();
    ~ConntrackTable();
    ConntrackTable(const ConntrackTable&) = delete;
    ConntrackTable& operator=(const ConntrackTable&) = delete;

    bool valid() const { return handle != nullptr; }

    // Turns on byte accounting for connections made from now on (a per-namespace setting).
    static bool enableAccounting();

    // Hands every entry to the visitor; false when the table could not be read.
    bool dump(const std::function<void(const ConntrackEntry&)>& visitor);
    // Hands the one entry with this original tuple to the visitor; nothing when there is none; false when the
    // table could not be read.
    bool find(const FlowTuple& original, const std::function<void(const ConntrackEntry&)>& visitor);
    // Marks the connection as ended by the filter, so that the host's rules drop its remaining packets.
    bool markEnded(const FlowTuple& original);
    // Forgets the connection, so that the next packet with its addresses and ports starts a new one.
    bool forget(const FlowTuple& original);

private:
    nfct_handle* handle = nullptr;
};

} // namespace halvern::netfilter::kernel
