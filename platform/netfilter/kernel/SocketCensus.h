#pragma once

#include "platform/netfilter/kernel/ProcessIndex.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct socket_census_bpf;
struct bpf_link;

namespace halvern::netfilter::kernel {

class ExecPrograms;
class SocketDelivery;

// Who holds the sockets the host judges flows for (the datagram sockets and TCP listeners of its network namespace),
// with the process, its user and the program it runs, listed by the kernel in one pass (BPF iterators over its task
// and descriptor tables): by a descriptor, through an io_uring ring's registered files, or in flight in a Unix
// socket the process holds. A census of socket holders at a small part of the cost of a walk over /proc. Used by
// one thread.
class SocketCensus {
public:
    // Nothing (with the reason) when the build has no BPF programs or the kernel refuses them.
    // `execs`: the host's table of the program each process exec'd, which every holder is named by; `delivery`:
    // the delivery programs, whose sockets' records each pass adds what it finds to (as a process that came to
    // hold the socket).
    static std::unique_ptr<SocketCensus> attach(std::uint64_t networkNamespaceCookie, std::string& error,
                                                const ExecPrograms* execs = nullptr,
                                                const SocketDelivery* delivery = nullptr);
    ~SocketCensus();
    SocketCensus(const SocketCensus&) = delete;
    SocketCensus& operator=(const SocketCensus&) = delete;

    // One pass: each hold found (the socket's inode, and its holder; the descriptor -1 for a socket held through a
    // ring or in flight), and with the inode 0 each holder whose user's holds are not all listed (its share is
    // spent, or the kernel's layout could not be read); false when the kernel did not make it whole.
    bool pass(const std::function<void(std::uint64_t inode, const SocketHolder&)>& found);

private:
    SocketCensus() = default;

    socket_census_bpf* program = nullptr;
    bpf_link* files = nullptr; // the descriptor tables' iterator
    bpf_link* tasks = nullptr; // the threads' (their registered rings)
};

} // namespace halvern::netfilter::kernel
