// What the socket-census program hands the host: shared by the BPF program and the host.
#pragma once

#include <linux/types.h>

// One descriptor of a socket in one process: the socket's inode, the process (thread-group id, and the thread
// whose descriptor table it is) and the program it runs, named as KernelFiles.bpf.h names files (the device
// in the kernel's encoding, major << 20 | minor; 0 and 0 when the process runs none).
struct socket_holder_record {
    __u64 socket;
    __u64 exeInode;
    __u32 exeDevice;
    __u32 tgid;
    __u32 descriptor;
    __u32 tid;
};
