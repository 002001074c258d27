#pragma once

#include "platform/files/FileIdentity.h"
#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

struct socket_delivery_bpf;
struct bpf_link;
struct ring_buffer;

namespace halvern::netfilter::kernel {

class ExecPrograms;

// What arrives for a socket the host judged flows for is delivered only while its holders are the ones
// judged: the host clears the socket for the programs it found holding it, and the kernel stops delivering to
// it as soon as another program comes to hold or read it, until the host clears it again.
class DeliveryGate {
public:
    virtual ~DeliveryGate() = default;
    // The number of the last change to a socket's holders the kernel has marked: a census begun after reading
    // it has seen every change up to it.
    virtual std::uint64_t changeNumber() = 0;
    // The number of the last change to this socket's holders, cleared or not (or the last the kernel had no
    // room to mark for its socket); 0 when none was marked.
    virtual std::uint64_t lastChange(std::uint64_t cookie) = 0;
    // Delivers what arrives for the socket while no change after `epoch` has come, the readers that run
    // `programs` counting as no change (none named when there are more than the kernel keeps); false when the
    // kernel did not take it.
    virtual bool clear(std::uint64_t cookie, std::uint64_t epoch,
                       std::span<const files::FileIdentity> programs) = 0;
    // The host no longer judges flows for the socket: its clearance and steering go (the last change to its
    // holders stays until it closes).
    virtual void forget(std::uint64_t cookie) = 0;
    // From now on the datagrams of the flows bound to the socket go to it where the kernel lets a lookup be
    // chosen (before unconnected sockets are looked up), whichever other socket takes their addresses and
    // ports; false when the kernel did not take it.
    virtual bool steer(std::uint64_t cookie) = 0;
};

// The delivery programs (a cgroup ingress program at the root of the cgroup v2 hierarchy, and the tracepoints
// that see processes come to hold sockets: the ends of pidfd_getfd, recvmsg, recvmmsg and io_uring_register,
// exec, and every socket read; an sk_lookup program and a UDP socket iterator that steer flows to their
// sockets), loaded for one host and acting in its network namespace only. They hold back what arrives for a
// cleared socket while its holders have changed since, and a datagram of a flow the host judged for another
// socket, and tell the host of both. Used by the host's thread.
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

    std::uint64_t changeNumber() override;
    std::uint64_t lastChange(std::uint64_t cookie) override;
    bool clear(std::uint64_t cookie, std::uint64_t epoch,
               std::span<const files::FileIdentity> programs) override;
    void forget(std::uint64_t cookie) override;
    bool steer(std::uint64_t cookie) override;

    // What the programs tell the host.
    struct NoticeHandler {
        // A cleared socket's holders have changed (`process` came to hold or read it): its deliveries wait.
        std::function<void(std::uint64_t cookie, pid_t process)> holdersChanged;
        // A datagram of a bound flow (local end first) came to another socket, which did not get it.
        std::function<void(const FlowTuple& flow, std::uint64_t cookie, std::uint32_t uid)> rider;
        // A process came to hold more at once than the programs looked at: what it holds is known from the
        // next census only.
        std::function<void(pid_t process)> unchecked;
    };
    // Readable when the programs have told the host something.
    int noticeFd() const;
    // Hands over, without blocking, every notice written so far, in order.
    void takeNotices(const NoticeHandler& handler);
    // Notices the programs could not hand over (the ring buffer was full).
    std::uint64_t lostNotices() const;

private:
    SocketDelivery() = default;
    static int notice(void* context, void* data, std::size_t size);

    socket_delivery_bpf* programs = nullptr;
    bpf_link* links[7] = {};
    bpf_link* steering = nullptr; // the iterator that puts sockets to steer to in the kernel's map
    ring_buffer* notices = nullptr;
    const NoticeHandler* noticeHandler = nullptr; // during takeNotices()
    int clearanceMap = -1;
    int changeMap = -1;
    int steeredMap = -1;
    int wantedMap = -1;
};

} // namespace halvern::netfilter::kernel
