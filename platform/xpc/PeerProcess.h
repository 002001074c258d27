#pragma once

#include "platform/codesign/PeerValidation.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace halvern::xpc::detail {

// The process at the other end of a socket: its pid, effective user and effective group as the socket reports
// them (those of the thread that connected, or listened, at that moment, in this process's numbers) and a pidfd
// that pins that very process (-1 when none could be had).
struct PeerProcess {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    int pidfd = -1;
};

// The peer of a connected Unix socket; the caller owns the pidfd.
PeerProcess peerOf(int descriptor);

// The inode of the other end of a connected Unix socket (the kernel's socket diagnostics say which);
// nothing when it cannot be learnt or the other end has no socket yet (a connection still waiting in a
// listener's backlog).
std::optional<ino_t> peerSocketInode(int descriptor);

// The peer on `descriptor` examined (see codesign::examinePeerProcess). Without a pidfd the process cannot be
// pinned, and it fails. `accepted`: the socket was accepted by a listener; the peer is judged on this
// connection: it must hold its end with close-on-exec set, so that nothing it wrote before running the program
// judged counts, and a peer of another user must have connected while it held its program's group.
codesign::PeerExamination examinePeer(const PeerProcess& peer, int descriptor, bool accepted);

// Whether the examined peer's program satisfies the code-signing requirement; an empty requirement asks
// nothing, and one that does not parse is no match.
codesign::PeerCheck satisfiesRequirement(const codesign::PeerExamination& peer,
                                         const std::string& requirement);

// Whether the peer on `descriptor` satisfies the code-signing requirement (both of the above); an empty
// requirement asks nothing and examines nothing.
codesign::PeerCheck checkPeer(const PeerProcess& peer, int descriptor, const std::string& requirement,
                              bool accepted);

} // namespace halvern::xpc::detail
