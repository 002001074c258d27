#pragma once

#include "platform/netfilter/kernel/ProcessIndex.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct socket_census_bpf;
struct bpf_link;

namespace halvern::netfilter::kernel {

// Every socket descriptor of every process, with the process and the program it runs, listed by the kernel in
// one pass (a BPF iterator over its task and descriptor tables): a census of socket holders at a small part
// of the cost of a walk over /proc. Used by one thread.
class SocketCensus {
public:
    // Nothing (with the reason) when the build has no BPF programs or the kernel refuses them.
    static std::unique_ptr<SocketCensus> attach(std::string& error);
    ~SocketCensus();
    SocketCensus(const SocketCensus&) = delete;
    SocketCensus& operator=(const SocketCensus&) = delete;

    // One pass: each socket descriptor found (the socket's inode, and its holder), in increasing order of
    // pid; false when the kernel did not make it whole.
    bool pass(const std::function<void(std::uint64_t inode, const SocketHolder&)>& found) const;

private:
    SocketCensus() = default;

    socket_census_bpf* program = nullptr;
    bpf_link* link = nullptr;
};

} // namespace halvern::netfilter::kernel
