#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstdint>
#include <functional>
#include <optional>

struct nfct_handle;
struct mnl_socket;

namespace halvern::netfilter::kernel {

// One connection-tracking entry: its tuple as its first packet went (`local` is the originator; ports are 0
// for protocols without any), the bytes each way (IP packets, headers included) and, for TCP, its state.
struct ConntrackEntry {
    FlowTuple original;
    std::uint64_t originalBytes = 0;
    std::uint64_t replyBytes = 0;
    std::optional<std::uint8_t> tcpState; // TCP_CONNTRACK_*
};

// The connections the kernel tracks.
class ConnectionTable {
public:
    using Visitor = std::function<void(const ConntrackEntry&)>;
    virtual ~ConnectionTable() = default;
    // Hands every entry to the visitor; false when the table could not be read.
    virtual bool dump(const Visitor& visitor) = 0;
    // Hands the one entry with this original tuple to the visitor; nothing when there is none; false when the
    // table could not be read.
    virtual bool find(const FlowTuple& original, const Visitor& visitor) = 0;
    // Marks the connection as ended by the filter, so that the host's rules drop its remaining packets.
    virtual bool markEnded(const FlowTuple& original) = 0;
    // Forgets the connection, so that the next packet with its addresses and ports starts a new one.
    virtual bool forget(const FlowTuple& original) = 0;
};

// The kernel's connection tracking (libnetfilter_conntrack) of the host's network namespace: per-connection
// byte counts, read by dumping the table, and the mark that ends a connection. The table is read whole at
// each pass rather than followed through its events, which arrive late and are lost in bursts here; a dump
// misses nothing. Used by one thread.
class ConntrackTable : public ConnectionTable {
public:
    ConntrackTable();
    ~ConntrackTable() override;
    ConntrackTable(const ConntrackTable&) = delete;
    ConntrackTable& operator=(const ConntrackTable&) = delete;

    bool valid() const { return handle != nullptr && marker != nullptr; }

    // Turns on byte accounting for connections made from now on (a per-namespace setting).
    static bool enableAccounting();

    bool dump(const Visitor& visitor) override;
    bool find(const FlowTuple& original, const Visitor& visitor) override;
    // Sets the host's field of the connection's mark alone, under its mask: the kernel keeps every other bit
    // as it stands at that moment, without the host reading them.
    bool markEnded(const FlowTuple& original) override;
    bool forget(const FlowTuple& original) override;

private:
    nfct_handle* handle = nullptr;
    mnl_socket* marker = nullptr; // for the masked mark update, which the library cannot send
    std::uint32_t sequence = 0;
};

} // namespace halvern::netfilter::kernel
