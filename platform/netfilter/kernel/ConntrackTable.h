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
    // Hands the one entry with this original tuple to the visitor; nothing when there is none; false when the
    // table could not be read.
    virtual bool find(const FlowTuple& original, const Visitor& visitor) = 0;
    // Marks the connection as ended by the filter, so that the host's rules drop its remaining packets.
    virtual bool markEnded(const FlowTuple& original) = 0;
    // Marks the connection's receiving end as judged: its established packets go as any connection's.
    virtual bool markReceiverJudged(const FlowTuple& original) = 0;
    // Forgets the connection, so that the next packet with its addresses and ports starts a new one.
    virtual bool forget(const FlowTuple& original) = 0;
};

// The kernel's connection tracking (libnetfilter_conntrack) of the host's network namespace: the changes of
// its connections as the kernel announces them (a TCP connection closing, at once), the byte counts of one
// connection, and the mark that ends a connection. A connection's removal is not followed: the kernel
// announces it late (when it collects the expired entry, up to minutes after the last packet), by then
// perhaps as a new connection with the same addresses and ports starts. Used by one thread.
class ConntrackTable : public ConnectionTable {
public:
    ConntrackTable();
    ~ConntrackTable() override;
    ConntrackTable(const ConntrackTable&) = delete;
    ConntrackTable& operator=(const ConntrackTable&) = delete;

    bool valid() const { return handle != nullptr && events != nullptr && marker != nullptr; }

    // Turns on byte accounting for connections made from now on (a per-namespace setting).
    static bool enableAccounting();

    // Readable when changes have been announced.
    int eventFd() const;
    // Hands over, without blocking, each changed entry as announced (without byte counts); false when some
    // were lost (the kernel's buffer overflowed), which only a look at each connection of interest makes up
    // for.
    bool takeChanges(const Visitor& handler);

    bool find(const FlowTuple& original, const Visitor& visitor) override;
    // Hands every entry of the table to the visitor, in one read of it (far cheaper than finding each), until
    // uptime `until`; whether the whole table was read.
    bool each(const Visitor& visitor, double until);
    // Sets the host's field of the connection's mark alone, under its mask: the kernel keeps every other bit
    // as it stands at that moment, without the host reading them.
    bool markEnded(const FlowTuple& original) override;
    bool markReceiverJudged(const FlowTuple& original) override;
    bool forget(const FlowTuple& original) override;

private:
    // Sets the host's field of the connection's mark to `value`.
    bool setHostMark(const FlowTuple& original, std::uint32_t value);

    nfct_handle* handle = nullptr;
    nfct_handle* events = nullptr;
    mnl_socket* marker = nullptr; // for the masked mark update, which the library cannot send
    std::uint32_t sequence = 0;
};

} // namespace halvern::netfilter::kernel
