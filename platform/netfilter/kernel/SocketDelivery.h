#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"
#include "platform/netfilter/kernel/HolderRecord.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct socket_delivery_bpf;
struct bpf_link;
struct ring_buffer;

namespace halvern::netfilter::kernel {

class ExecPrograms;

// What arrives for a socket goes to it only while every program that ever held or read it is one the host judged
// for it: the kernel keeps each socket's record of those programs, and once the host has judged a socket, stops
// delivering to it as soon as a program is added to its record, until the host has judged it anew.
class DeliveryGate {
public:
    virtual ~DeliveryGate() = default;
    // Delivers what arrives for the socket while its record is at `version`, the one judged; false when the kernel
    // did not take it.
    virtual bool clear(std::uint64_t cookie, std::uint64_t version) = 0;
    // The host no longer judges flows for the socket: its clearance and steering go (the socket keeps its record,
    // and the version last judged: a program added later stops its deliveries until the host judges again).
    virtual void forget(std::uint64_t cookie) = 0;
    // From now on the datagrams of the flows bound to the socket go to it where the kernel lets a lookup be chosen
    // (before unconnected sockets are looked up), whichever other socket takes their addresses and ports; false
    // when the kernel did not take it.
    virtual bool steer(std::uint64_t cookie) = 0;
    // The socket's record, with the programs that came to hold it since it was last delivered to or read; nothing
    // when the kernel keeps none of it (a socket made before the programs were loaded, no holder of which the
    // census at their start found; or one whose copy for the host found its user's share full).
    virtual std::optional<HolderRecord> recordOf(std::uint64_t cookie) = 0;
};

// The delivery programs (a cgroup ingress program at the root of the cgroup v2 hierarchy, the socket records they
// keep and the programs that add to them: a socket's creation, every read, and the tracepoints that see processes
// come to hold sockets: the ends of pidfd_getfd, recvmsg and recvmmsg in their 64-bit and 32-bit forms and
// io_uring_register, exec, and every io_uring request's submission; an sk_lookup program and a UDP socket iterator
// that steer flows to their sockets), loaded for one host and acting in its network namespace only. They hold back
// what arrives for a judged socket whose record has changed since, and a datagram of a flow the host judged for
// another socket, and tell the host of both. Used by the host's thread.
class SocketDelivery : public DeliveryGate {
public:
    // `boundFlows`: the flow-sender programs' map of the datagram flows bound to their sockets (-1: none, and
    // no datagram is held back for another socket's flow). Nothing (with the reason) when the build has no
    // BPF programs or the kernel refuses them.
    // `execs`: the host's table of the program each process exec'd, which every holder is named by.
    static std::unique_ptr<SocketDelivery> attach(std::uint64_t networkNamespaceCookie, int boundFlows,
                                                  std::string& error, const ExecPrograms* execs = nullptr);
    ~SocketDelivery() override;
    SocketDelivery(const SocketDelivery&) = delete;
    SocketDelivery& operator=(const SocketDelivery&) = delete;

    bool clear(std::uint64_t cookie, std::uint64_t version) override;
    void forget(std::uint64_t cookie) override;
    bool steer(std::uint64_t cookie) override;
    std::optional<HolderRecord> recordOf(std::uint64_t cookie) override;

    // The maps a census shares to add what it finds to the sockets' records.
    int recordMap() const;
    int arrivalMap() const;
    int arrivalShareMap() const;

    // What the programs tell the host.
    struct NoticeHandler {
        // A judged socket's record has a program added (it is at `version` now): its deliveries wait. `flow` is
        // the socket's own addresses and ports, its local end first; `state` its TCP state (0: a datagram socket).
        std::function<void(std::uint64_t cookie, std::uint64_t version, const FlowTuple& flow, std::uint8_t state)>
            holdersChanged;
        // A datagram of a bound flow (local end first) came to another socket, which did not get it.
        std::function<void(const FlowTuple& flow, std::uint64_t cookie, std::uint32_t uid)> rider;
    };
    // Readable when the programs have told the host something.
    int noticeFd() const;
    // Hands over, without blocking, every notice written so far, in order.
    void takeNotices(const NoticeHandler& handler);
    // Notices the programs could not hand over (the ring buffer was full).
    std::uint64_t lostNotices() const;
    // Holders that came to hold sockets and could not be kept until the socket was next delivered to or read
    // (their user's share was full, or more came at once than were looked at): each is put on the socket's
    // record as it first reads it.
    std::uint64_t lostArrivals() const;

private:
    SocketDelivery() = default;
    static int notice(void* context, void* data, std::size_t size);

    socket_delivery_bpf* programs = nullptr;
    bpf_link* links[9] = {};
    bpf_link* steering = nullptr; // the iterator that puts sockets to steer to in the kernel's map
    ring_buffer* notices = nullptr;
    const NoticeHandler* noticeHandler = nullptr; // during takeNotices()
    int clearanceMap = -1;
    int arrivals = -1;
    int copies = -1;
    int steeredMap = -1;
    int wantedMap = -1;
};

} // namespace halvern::netfilter::kernel
