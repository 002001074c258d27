// What the flow-sender programs record and the host reads: shared by the BPF programs and the host.
#pragma once

#include <linux/types.h>

// One process instance: a pid is reused and a process may exec another program, so it is named by its
// thread-group id, its start time (nanoseconds since boot, as /proc/<pid>/stat counts it in ticks) and the
// device and inode of the file it runs.
struct process_key {
    __u32 tgid;
    __u32 exeDevice; // the kernel's encoding: major << 20 | minor
    __u64 startTime;
    __u64 exeInode;
};

struct flow_sender_process {
    struct process_key key;
    __u32 tid; // the thread that acted
    __u32 uid;
};

enum {
    sender_connected = 1, // connect(): the connector
    sender_addressed = 2, // a send with an address (sendmsg hook), before its packet was made
    sender_sent = 3,      // a send without a hook, recorded after it
};

struct flow_sender_record {
    struct flow_sender_process sender; // the last connector or addressed sender, else the first sender
    struct flow_sender_process other;  // the first other process that sent on the socket after it
    __u64 sends;                       // sends since the record was made
    __u32 how;
    __u32 others; // how many sends came from other processes (at most 255)
};

struct ping_key {
    __u16 family;
    __u16 protocol;
    __u16 identifier;
    __u16 unused;
};

enum {
    verdict_allow = 1,
    verdict_deny = 2,
};
