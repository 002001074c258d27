#pragma once

#include <string>
#include <sys/types.h>

// Faults made in a running kernel host, for the attack search to find: each is one line of the host's defence
// taken away, as a fault in its code would.
namespace halvern::testing::search {

// The host's egress gate (the BPF program that stops a packet of a flow judged for another socket as it
// leaves) made to let everything through: its cgroup link, held by the process `host`, detached. Whether it
// was; what failed in `error`.
bool openEgressGate(pid_t host, std::string& error);

} // namespace halvern::testing::search
