// What the kernel records of every program that ever held or read a socket of the host's network namespace:
// shared by the BPF programs and the host.
#pragma once

#include <linux/types.h>

// One program on a socket's record, and the last process of it seen coming to hold or read the socket (the
// process the host judges the program by). `inode` 0: a holder whose program cannot be told.
struct record_holder {
    __u64 inode;
    __u32 device; // the kernel's encoding: major << 20 | minor
    __u32 uid;    // the process's real user
    __u64 startTime; // the process's start, nanoseconds since boot
    __u32 tgid;
    __u32 unused;
};

#define SOCKET_RECORD_HOLDERS 8

// A socket's record, kept with the socket (the kernel's local storage of a socket, copied to the connections a
// listener accepts) from its creation until it closes, and only ever added to: its maker, and every program that
// came to hold or read it. `version` changes with every program added; `judged` is the version the host last
// judged (0: never), and what arrives for the socket goes to it only while the two agree.
struct socket_record {
    __u32 count;      // holders written (SOCKET_RECORD_HOLDERS at most)
    __u32 overflowed; // more programs held it than the record keeps: any program may be among them
    __u64 version;
    __u64 judged;
    __u64 notified; // the last version the host was told of
    __u32 counted;  // in a copy for the host: the user whose share it counts against
    __u32 unused;
    struct record_holder holder[SOCKET_RECORD_HOLDERS];
};

// The host reads a socket's record from a copy kept by the socket's cookie, which the programs write as they
// change the record: the kernel hands the host no socket's own storage of every kind. A socket whose copy finds
// its user's share, or the table, full has none: the host judges it as held by a program it cannot name.
#define RECORD_COPY_CAPACITY 262144
#define RECORD_COPY_USER_SHARE 32768

// Programs that came to hold a socket where the kernel's programs cannot reach its record (a descriptor taken,
// received or kept across an exec, an io_uring request or registration): kept by the socket's cookie until the
// next delivery to the socket or read of it adds them to its record, which the host reads with them.
#define ARRIVAL_HOLDERS 4

struct holder_arrival {
    __u32 count;
    __u32 counted; // the user whose share it counts against
    struct record_holder holder[ARRIVAL_HOLDERS];
};

// Sockets whose arrivals wait at once, in all and for one user: past a user's share an arrival is not kept, and
// its program is added to the socket's record as it first reads it.
#define ARRIVAL_CAPACITY 65536
#define ARRIVAL_USER_SHARE 4096
