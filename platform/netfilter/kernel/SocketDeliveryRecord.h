// What the delivery programs and the host share: the host's clearances of sockets, and what the programs tell
// it.
#pragma once

#include "FlowSenderRecord.h"

#include <linux/types.h>

// The host's word on a socket it has judged flows for: the version of the socket's record (SocketRecord.h) it
// judged. What arrives for the socket is delivered while the record is still at that version.
struct socket_clearance {
    __u64 version;
};

// What the programs hand the host through their ring buffer; every record starts with its kind.
enum {
    notice_holders_changed = 1, // a judged socket's record has a program the host has not judged: its deliveries
                                // wait for the host
    notice_rider = 2, // a datagram of a flow judged for one socket came to another, which did not get it
};

struct holders_changed_notice {
    __u32 kind;
    __u8 state; // the socket's TCP state (a listener's is TCP_LISTEN); 0 for a datagram socket
    __u8 unused[3];
    __u64 cookie;
    __u64 version;        // of the record, as the host was told of it
    struct flow_key flow; // the socket's own addresses and ports, its local end first (none of the remote
                          // end's while it is not connected)
};

struct rider_notice {
    __u32 kind;
    __u32 uid; // the socket's
    __u64 cookie;
    struct flow_key flow; // as the flow's packets leave: its local end this machine's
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
