#pragma once

#include <atomic>
#include <string>
#include <sys/types.h>
#include <thread>

// Faults made in a running kernel host, for the attack search to find: each is one line of the host's defence
// taken away, as a fault in its code would.
namespace halvern::testing::search {

// The host's egress gate (the BPF program that stops a packet of a flow judged for another socket as it
// leaves) made to let everything through: its cgroup link, held by the process `host`, detached. Whether it
// was; what failed in `error`.
bool openEgressGate(pid_t host, std::string& error);

// The host's records of the program each process exec'd made to follow the file the process names as its
// program (/proc/PID/exe, mm->exe_file), as a host that judged by that name would: rewritten every few
// milliseconds while this lives.
class ExecRecordsFollowingNames {
public:
    explicit ExecRecordsFollowingNames(pid_t host);
    ~ExecRecordsFollowingNames();
    ExecRecordsFollowingNames(const ExecRecordsFollowingNames&) = delete;
    ExecRecordsFollowingNames& operator=(const ExecRecordsFollowingNames&) = delete;

    // Empty once it runs; else what failed.
    const std::string& error() const { return failure; }

private:
    void follow();

    int records = -1;
    std::string failure;
    std::atomic<bool> stopping{false};
    std::thread follower;
};

} // namespace halvern::testing::search
