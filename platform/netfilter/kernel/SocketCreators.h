#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

struct socket_creators_bpf;
struct bpf_link;

namespace halvern::netfilter::kernel {

// The process that created each socket, by socket cookie, recorded by a small BPF program at the socket's
// creation (cgroup sock_create hook at the root of the cgroup v2 hierarchy). A lookup costs one map read
// instead of a walk through /proc. The map is bounded (least recently used entries go); sockets made before
// the program was attached are not in it. The program goes when the object does or the process dies.
class SocketCreators {
public:
    // Nothing (with the reason) when the build has no BPF program or the kernel refuses it.
    static std::unique_ptr<SocketCreators> attach(std::string& error);
    ~SocketCreators();
    SocketCreators(const SocketCreators&) = delete;
    SocketCreators& operator=(const SocketCreators&) = delete;

    std::optional<pid_t> creatorOf(std::uint64_t cookie) const;

private:
    SocketCreators() = default;
    socket_creators_bpf* program = nullptr;
    bpf_link* link = nullptr;
    int mapFd = -1;
};

} // namespace halvern::netfilter::kernel
