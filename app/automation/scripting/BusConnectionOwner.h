#pragma once

#include <optional>
#include <set>
#include <sys/types.h>
#include <vector>

// The bus names the process that opened a connection as its process for the connection's whole life (the
// daemon of Debian 12, 1.14, gives its id only, no process handle). That process may have run another
// program since, keeping the connection for a process it forked: what comes on the connection is then not
// the word of the program the process runs now. These tell the process that owns its connections from one
// that merely carries them.
namespace halvern {

// A socket a process holds, as the kernel describes it.
struct HeldSocket {
    ino_t inode = 0;
    bool closesOnExec = false;
    // The socket at the other end (Unix sockets), when it has one.
    std::optional<ino_t> peer;
};

// Whether a process that holds `sockets` owns the `connectionsNamed` connections the bus names for it, the bus
// daemon holding `daemonSockets`: it holds the socket of each of them (as many sockets whose other end the
// daemon holds), and every one of those closes on exec, so that none came to it through an exec; at least one
// connection is named.
bool ownsItsBusConnections(const std::vector<HeldSocket>& sockets, const std::set<ino_t>& daemonSockets,
                           int connectionsNamed);

// The sockets the live process `pid` holds at descriptors 3 and above, each with its peer when asked; nothing
// when they cannot be read (another user's process, or one that has gone).
std::optional<std::vector<HeldSocket>> socketsHeldBy(pid_t pid, bool withPeers = true);

} // namespace halvern
