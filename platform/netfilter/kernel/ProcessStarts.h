#pragma once

#include <functional>
#include <memory>
#include <sys/types.h>

namespace halvern::netfilter::kernel {

// The kernel's notices of processes that have just exec'd a program (the process events connector), so that
// what the host needs of a process is read before its first packet. The connector speaks only in the first
// network namespace: the socket is made there, by a thread that enters it for that alone. A notice says only
// that the process ran a program; what it runs is read from /proc by whoever is told. Used by one thread.
class ProcessStarts {
public:
    // Nothing when the kernel refuses (no connector, no privilege).
    static std::unique_ptr<ProcessStarts> open();
    ~ProcessStarts();
    ProcessStarts(const ProcessStarts&) = delete;
    ProcessStarts& operator=(const ProcessStarts&) = delete;

    // Readable when notices wait.
    int fd() const { return socket; }
    // Hands over, without blocking, the process of each notice waiting, at most `limit` of them.
    void receive(const std::function<void(pid_t process)>& started, int limit);

private:
    explicit ProcessStarts(int socket) : socket(socket) {}
    const int socket;
};

} // namespace halvern::netfilter::kernel
