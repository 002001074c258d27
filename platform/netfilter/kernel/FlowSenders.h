#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

struct flow_senders_bpf;
struct bpf_link;

namespace halvern::netfilter::kernel {

// One process instance, as the kernel saw it act: a pid is reused and a process may exec another program,
// so it is named by its thread-group id, its start time and the file it ran.
struct SenderProcess {
    pid_t pid = 0;  // thread-group id
    pid_t tid = 0;  // the thread that connected or sent
    std::uint32_t uid = 0;
    std::uint64_t startTime = 0;    // nanoseconds since boot
    std::uint64_t exeDevice = 0;    // as stat() gives st_dev
    std::uint64_t exeInode = 0;     // 0 when it ran no file (a kernel thread)

    friend bool operator==(const SenderProcess&, const SenderProcess&) = default;
};

// Who connected or sent on one socket, as the flow-sender programs recorded it in the acting thread.
struct SocketSenders {
    SenderProcess sender;  // the last connector or addressed sender, else the first sender
    bool connected = false; // `sender` connected the socket (its later sends ran no hook)
    bool hooked = false;    // `sender` was recorded before its packet was made (a connect or an addressed send)
    std::uint64_t sends = 0;
    bool shared = false;    // another process sent on the socket too: who sent which packet is unknown
};

// The flow-sender BPF programs (cgroup connect, sendmsg, sock_create and sock_release hooks at the root of the
// cgroup v2 hierarchy, and the sock_send_length and inet_sock_set_state tracepoints), loaded for one host
// and acting in its network namespace only: they record who connects and sends on each socket, and carry out
// the host's verdicts on known processes before any packet is made. Used by the host's thread.
class FlowSenders {
public:
    // Nothing (with the reason) when the build has no BPF programs or the kernel refuses them.
    static std::unique_ptr<FlowSenders> attach(std::uint64_t networkNamespaceCookie, std::string& error);
    ~FlowSenders();
    FlowSenders(const FlowSenders&) = delete;
    FlowSenders& operator=(const FlowSenders&) = delete;

    std::optional<SocketSenders> sendersOf(std::uint64_t cookie) const;
    // The cookie of the ping socket whose echo identifier this is.
    std::optional<std::uint64_t> pingSocket(int family, int protocol, std::uint16_t identifier) const;

    // From now on the process's connects and sends are allowed (TCP connections without waiting for the host)
    // or refused in the kernel.
    void decide(const SenderProcess& process, bool allow);
    // Forgets every decision: the rules changed.
    void forgetDecisions();

private:
    FlowSenders() = default;
    flow_senders_bpf* programs = nullptr;
    bpf_link* links[8] = {};
    int senderMap = -1;
    int pingMap = -1;
    int verdictMap = -1;
};

// The cookie of this process's network namespace; nothing when the kernel does not tell.
std::optional<std::uint64_t> networkNamespaceCookie();

} // namespace halvern::netfilter::kernel
