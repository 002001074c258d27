// What the kernel records of the program each process exec'd: shared by the BPF programs and the host.
#pragma once

#include <linux/types.h>

// The program a thread group exec'd, recorded at the exec (the file the exec opened, as the scheduler's exec
// tracepoint sees it) and handed to its forked children: never what the process names as its program later
// (mm->exe_file, which prctl(PR_SET_MM) changes). `startTime` is the group's start (nanoseconds since boot):
// a record whose start is not its process's is another process's, left behind.
struct exec_program {
    __u64 startTime;
    __u64 inode;
    __u32 device; // the kernel's encoding: major << 20 | minor
    __u32 unused;
};

// Thread groups a record is kept for at most: the host sizes the table to the machine's thread limit, so that
// every live process has room; a record goes as its process's last thread exits.
#define EXEC_PROGRAM_CAPACITY_LEAST 65536
#define EXEC_PROGRAM_CAPACITY_MOST (1 << 22)
