// What the process-start program records and the host reads: shared by the BPF program and the host.
#pragma once

#include <linux/types.h>

// A program file, as the BPF programs name files (KernelFiles.bpf.h).
struct program_file {
    __u32 device; // the kernel's encoding: major << 20 | minor
    __u32 unused;
    __u64 inode;
};

#define PROCESS_START_PATH 256

// A thread group's last exec: what its audit token is made of, and the program it exec'd.
struct process_start {
    __u64 startTime; // the thread group's start, nanoseconds since boot
    struct program_file file;
    __s64 changedSeconds; // when the file's status had last changed, at the exec
    __u32 changedNanoseconds;
    __u32 loginUid;
    __u32 uid;
    __u32 euid;
    __u32 gid;
    __u32 egid;
    __u32 session;    // the process's session id
    __u32 pathLength; // bytes of `path` up to its end; 0 when it did not fit
    char path[PROCESS_START_PATH]; // the path it was exec'd by (a script's: its interpreter's)
};

// A program the host expects to send has started: what its audit token is made of, so that the host reads nothing
// of the process to act on it.
struct start_notice {
    __u32 tgid;
    __u32 uid;
    __u64 startTime;
    struct program_file file;
    __s64 changedSeconds;
    __u32 changedNanoseconds;
    __u32 loginUid;
    __u32 euid;
    __u32 gid;
    __u32 egid;
    __u32 session;
};

// A window of start notices: each user is told of at most START_NOTICES_PER_USER starts in one, and each class of
// users (root, system users, people, others, as the host's queues divide them) of START_NOTICES_PER_CLASS. What is
// over budget is not told: its process is read when it first sends, as that of any other start.
struct notice_budget {
    __u64 window; // its start, in units of 2^START_NOTICE_WINDOW_SHIFT nanoseconds since boot
    __u32 spent;
    __u32 unused;
};

// Thread groups whose last exec is kept: seconds of a busy machine's execs.
#define PROCESS_START_CAPACITY 16384
#define EXPECTED_PROGRAM_CAPACITY 4096
#define START_NOTICE_RING (64 << 10)
#define START_NOTICE_WINDOW_SHIFT 30 /* about a second */
#define START_NOTICES_PER_USER 32
#define START_NOTICES_PER_CLASS 256
#define NOTICE_BUDGET_USERS 4096
#define NOTICE_BUDGET_CLASSES 4
