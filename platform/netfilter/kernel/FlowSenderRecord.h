// What the flow-sender programs record and the host reads: shared by the BPF programs and the host.
#pragma once

#include <linux/types.h>

// The keys' makers are inlined wherever they are used: a BPF function takes five arguments at most.
#define FLOW_SENDER_KEY_MAKER static inline __attribute__((always_inline))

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
    __u32 others;  // how many sends came from other processes (at most 255)
    __u32 counted; // the user whose share of records this one counts against: the one who made it
    __u16 port;    // the socket's local port (a ping socket's echo identifier) once it has sent
    __u16 unused;
};

// A datagram or ping socket as its packets show it, whatever the socket's family (an AF_INET6 socket sends IPv4
// packets to mapped addresses): its protocol and local port (a ping socket's port is its echo identifier). The
// programs file a socket under it and the host looks a packet up under it, both through socket_port_of.
struct socket_port {
    __u16 protocol;
    __u16 port;
};

FLOW_SENDER_KEY_MAKER struct socket_port socket_port_of(__u16 protocol, __u16 port) {
    struct socket_port key = {protocol, port};
    return key;
}

// The key that binds a datagram or echo flow to its socket: the flow as its packets show it, whatever the family of
// the socket that sends it, with everything the host keys the flow by: both addresses in IPv6 form (an IPv4
// address mapped, ::ffff:a.b.c.d), the protocol, the local port (an echo's identifier) and the remote port (0 for
// an echo), in host byte order. One socket sending from two local addresses, or two sockets of one port on two
// addresses, are two flows with an entry each. The egress program looks a packet up under it, and the host binds,
// seals and releases a flow under it, both through flow_key_of.
struct flow_key {
    __u8 local[16];
    __u8 remote[16];
    __u16 protocol;
    __u16 localPort;
    __u16 remotePort;
    __u16 unused;
};

// An address in IPv6 form: IPv4 (4 bytes, network order) mapped, IPv6 as it is.
FLOW_SENDER_KEY_MAKER void flow_address_of(__u8 target[16], const __u8* address, int ipv4) {
    if (ipv4) {
        for (int i = 0; i < 10; ++i) {
            target[i] = 0;
        }
        target[10] = 0xff;
        target[11] = 0xff;
        for (int i = 0; i < 4; ++i) {
            target[12 + i] = address[i];
        }
    } else {
        for (int i = 0; i < 16; ++i) {
            target[i] = address[i];
        }
    }
}

// `local` and `remote`: the packet's addresses, 4 bytes each when `ipv4`, else 16.
FLOW_SENDER_KEY_MAKER struct flow_key flow_key_of(__u16 protocol, const __u8* local, const __u8* remote, int ipv4,
                                          __u16 localPort, __u16 remotePort) {
    struct flow_key key = {};
    flow_address_of(key.local, local, ipv4);
    flow_address_of(key.remote, remote, ipv4);
    key.protocol = protocol;
    key.localPort = localPort;
    key.remotePort = remotePort;
    return key;
}

// A datagram or echo flow's sends, recorded in the sending thread as each packet leaves, before any of the
// host's rules sees it (a netfilter hook of the host's namespace, ahead of its filter table), under the
// flow's key as the packet shows it (flow_key_of): the host finds the record of a queued packet's send from
// the packet alone, whether or not its socket is still open, its sender still runs, or a lookup by addresses
// would find the socket (one bound to an interface, one that picked its source address, one sending elsewhere
// than it is connected to). Made only for packets of flows conntrack has not seen answered (those that may
// wait in the flow queue), and not for a flow bound to the very socket that sends (the host judged it
// already).
struct flow_send {
    struct flow_sender_process sender; // the process whose thread sent the flow's first packet recorded
    __u64 cookie;                      // the socket that sent it
    __u64 madeAt;                      // CLOCK_MONOTONIC nanoseconds
    __u32 interface;                   // the interface it left by
    __u32 boundInterface;              // the interface its socket is bound to (SO_BINDTODEVICE), 0 when none
    __u32 counted;                     // the user whose share counts it: its sender's
    __u32 others; // packets of the flow another process or socket sent since (at most 255)
};

// A datagram or ping socket's record as it stood when the socket closed: its packets may still wait for the
// host.
struct released_socket {
    struct flow_sender_record record;
    __u64 cookie;
    __u64 releasedAt; // CLOCK_MONOTONIC nanoseconds
    __u32 ambiguous;  // another process's socket closed on the same port shortly before
    __u32 unused;
};

// A user's writes of records that outlive their sockets, in the current window.
struct write_rate {
    __u64 windowStart;
    __u64 count;
};

enum {
    verdict_allow = 1,
    verdict_deny = 2,
};

// The host's verdict on a process, with the audit token it knows the process by: a connection decided here
// carries the token to the host, which then needs nothing of the process (it may have gone by then).
struct process_verdict {
    __u32 verdict;
    __u8 token[32];
};

// What the programs hand the host through their ring buffer; every record starts with its kind.
enum {
    record_sent = 1,         // a socket the host waits for has sent or closed, or a ping socket was newly recorded
    record_connection = 2,   // a TCP connection decided here, as its first packet is about to leave
    record_other_socket = 3, // a packet of a flow judged for one socket, sent by another (stopped, or let go as
                             // a process's the host let go in the kernel)
};

// record_sent.
struct socket_notice {
    __u32 kind;
    struct socket_port ping; // of a ping socket newly recorded; else zero
    __u64 cookie;
    __u32 closed; // the socket closed (else it sent)
    __u32 unused;
};

// record_other_socket: the packet's flow (its binding key) and the socket that sent it.
struct other_socket_notice {
    __u32 kind;
    __u32 ipv4; // the packet is IPv4 (its addresses are mapped)
    __u64 cookie;
    struct flow_key flow;
    __u32 uid; // the socket's
    __u32 unused;
};

// record_connection: everything the host needs to file the connection, however soon it ends.
struct decided_connection {
    __u32 kind;
    __u16 family;   // AF_INET or AF_INET6 (an IPv4 peer of an IPv6 socket is a mapped address)
    __u16 protocol; // IPPROTO_TCP
    __u64 cookie;
    struct flow_sender_process sender;
    __u8 token[32]; // as the host gave it with the sender's verdict
    __u8 local[16];
    __u8 remote[16];
    __u16 localPort; // host byte order
    __u16 remotePort;
    __u32 unused;
};

// One user's records: at most this many live sockets have one; and at most this many records that outlive
// their sockets are written a second, so that no user's writes evict another's within the time the host
// needs them.
#define SENDER_SOCKET_SHARE 65536
#define SENDER_WRITES_PER_SECOND 8192
#define SENDER_SOCKET_CAPACITY 524288
#define SENDER_RELEASED_CAPACITY 65536
#define SENDER_PING_CAPACITY 16384
// The flows the host judged for one socket: its outbound and inbound budgets, and the flows ended moments ago.
#define SENDER_FLOW_CAPACITY 262144
// Sockets the host waits for: those of flows waiting for their senders (no more than the flow queues hold packets)
// and those of the flows bound to them.
#define SENDER_AWAITED_CAPACITY (SENDER_FLOW_CAPACITY + 32768)
// Bytes of the ring buffer of records: thousands the host has yet to read. One that finds it full is lost: its
// connection goes to the queue, and the flow waiting for a send's notice looks its sender up again when its
// wait is up. The host maps it whole, its data twice, which counts twice its size in its resident memory.
#define SENDER_RECORD_RING (1 << 20)
// One user's records of datagram flows' sends waiting for the host at most; a packet without one is found as
// it was before there were such records (by a lookup of its socket). The host takes a record as it reads the
// packet, and removes those whose packets never came to it (dropped on the way) once this many nanoseconds
// old.
#define SENDER_SEND_SHARE 8192
#define SENDER_SEND_CAPACITY 65536
#define SENDER_SEND_LIFETIME 10000000000ULL
// Nanoseconds a closed socket's record stands for its packets; two closes on one port within it by different
// processes make it ambiguous.
#define SENDER_RELEASED_LIFETIME 5000000000ULL
