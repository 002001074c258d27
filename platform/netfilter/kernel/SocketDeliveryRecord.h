// What the delivery programs and the host share: the host's clearances of sockets, and what the programs tell
// it.
#pragma once

#include "FlowSenderRecord.h"

#include <linux/types.h>

// A program as the BPF programs name the file it runs (KernelFiles.bpf.h): the device in the kernel's
// encoding (major << 20 | minor) and the inode.
struct program_identity {
    __u64 inode;
    __u32 device;
    __u32 unused;
};

#define CLEARANCE_PROGRAMS 8

// The host's word on a socket it has judged flows for: every program holding it then (`programs` of them;
// more than CLEARANCE_PROGRAMS: none is named, and any reader counts as a change), as a census begun at
// change number `epoch` found them. What arrives for the socket is delivered while no change to its holders
// has come after that.
struct socket_clearance {
    __u64 epoch;
    __u32 programs;
    __u32 unused;
    struct program_identity program[CLEARANCE_PROGRAMS];
};

// The last change to a cleared socket's holders (a process that came to hold it, or read it, running a
// program the clearance does not name), by its number.
struct holder_change {
    __u64 number;
};

// What the programs hand the host through their ring buffer; every record starts with its kind.
enum {
    notice_holders_changed = 1, // a cleared socket has a new holder: its deliveries wait for the host
    notice_rider = 2,     // a datagram of a flow judged for one socket came to another, which did not get it
    notice_unchecked = 3, // a process came to hold more descriptors at once than were looked at
};

struct holders_changed_notice {
    __u32 kind;
    __u32 tgid; // the process that came to hold or read it
    __u64 cookie;
};

struct rider_notice {
    __u32 kind;
    __u32 uid; // the socket's
    __u64 cookie;
    struct flow_key flow; // as the flow's packets leave: its local end this machine's
};

struct unchecked_notice {
    __u32 kind;
    __u32 tgid;
};

// Sockets the host clears: those of its inbound and outbound flows.
#define DELIVERY_CLEARANCE_CAPACITY 262144
#define DELIVERY_NOTICE_RING (1 << 18)
// Sockets the host steers their flows' datagrams to (those whose flows another socket would take).
#define DELIVERY_STEERED_CAPACITY 16384
// Descriptors of a process looked at as it execs, and received at once (per message, and messages per call).
#define DELIVERY_EXEC_FDS 4096
#define DELIVERY_RECEIVED_FDS 16
#define DELIVERY_RECEIVED_MESSAGES 8
