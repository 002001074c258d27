#pragma once

#include <optional>
#include <sys/types.h>

namespace halvern::xpc {

// The inode of the socket at the other end of the Unix socket with inode `socket`, as the kernel's socket
// diagnostics say (any process may ask of any socket of its network namespace); nothing when it cannot be
// learnt or the socket is not a connected Unix socket (a connection still waiting in a listener's backlog has
// no other end yet).
std::optional<ino_t> unixSocketPeer(ino_t socket);

} // namespace halvern::xpc
