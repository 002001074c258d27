// What the socket-census program hands the host: shared by the BPF program and the host.
#pragma once

#include <linux/types.h>

// How a process holds a socket: by a descriptor of its own; as a file registered in an io_uring ring it holds
// (by a descriptor, or registered with one of its threads); in flight in a Unix socket it holds, in a message
// with SCM_RIGHTS that it may receive.
enum {
    held_by_descriptor = 1,
    held_in_ring = 2,
    held_in_registered_ring = 3,
    held_in_flight = 4,
    // Not a socket: the user's processes hold something the census could not read through (a ring of a layout
    // it does not know, a message queue too long to read, a container in flight in another), or more sockets
    // than it lists for one user. Any socket one of them holds may have holders it cannot name.
    holders_unlisted = 5,
};

// One hold of a socket by one process: the socket's inode, the process (thread-group id, and the thread whose
// descriptor table or ring it is), the user accountable for it (the process's real user, or when it runs in a
// user namespace, the user who made the outermost one), the program it runs, named as KernelFiles.bpf.h names
// files (the device in the kernel's encoding, major << 20 | minor; 0 and 0 when the process runs none), and
// the descriptor it holds it by (the ring's or the Unix socket's for a socket held through one; -1 for a ring
// registered with a thread).
struct socket_holder_record {
    __u64 socket;
    __u64 exeInode;
    __u32 exeDevice;
    __u32 tgid;
    __s32 descriptor;
    __u32 tid;
    __u32 uid;
    __u32 via;
};

// Sockets one user's processes may be listed as holding in one census; more, and the user's holds are
// unlisted.
#define CENSUS_USER_SHARE 16384
