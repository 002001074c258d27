// The program a process is judged as: the one it exec'd, as the kernel recorded it at the exec
// (ExecProgramRecord.h), whatever it names as its program since. A process the record does not know (it exec'd
// before the programs were loaded) is judged as the program it names only where it cannot have renamed it: in
// the host's user namespace (a process needs CAP_CHECKPOINT_RESTORE in its own user namespace to name another
// file, and can only ever enter user namespaces below the one it was in). Any other is unidentified.
#pragma once

#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "ExecProgramRecord.h"
#include "KernelFiles.bpf.h"

// Only the kernel's own layout of these is read (CO-RE relocates the fields to this kernel's offsets).
struct ns_common___exec {
    unsigned int inum;
} __attribute__((preserve_access_index));
struct user_namespace___exec {
    struct ns_common___exec ns;
} __attribute__((preserve_access_index));
struct kuid___exec {
    unsigned int val;
};
struct cred___exec {
    struct kuid___exec uid;
    struct user_namespace___exec* user_ns;
} __attribute__((preserve_access_index));
struct mm_struct___exec {
    struct file* exe_file;
} __attribute__((preserve_access_index));
struct task_struct___exec {
    int tgid;
    struct task_struct___exec* group_leader;
    unsigned long long start_boottime;
    const struct cred___exec* real_cred;
    struct mm_struct___exec* mm;
} __attribute__((preserve_access_index));

// The table of records, one the host makes and hands every object of its programs (the process-start program
// writes it).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, EXEC_PROGRAM_CAPACITY_LEAST);
    __type(key, __u32); // thread-group id
    __type(value, struct exec_program);
} exec_programs SEC(".maps");

// Set by the host before it loads the programs: the inode of its user namespace.
const volatile __u32 hostUserNamespace = 0;

// The program the task's process is judged as (`inode` 0 when none): 1 when it is known, 0 when it cannot be
// told (or the task runs none: a kernel thread).
static __always_inline int exec_program_of(void* of, __u64* inode, __u32* device) {
    struct task_struct___exec* task = of;
    *inode = 0;
    *device = 0;
    const __u32 tgid = (__u32)BPF_CORE_READ(task, tgid);
    const struct exec_program* record = bpf_map_lookup_elem(&exec_programs, &tgid);
    if (record && record->startTime == BPF_CORE_READ(task, group_leader, start_boottime)) {
        *inode = record->inode;
        *device = record->device;
        return *inode != 0;
    }
    if (BPF_CORE_READ(task, real_cred, user_ns, ns.inum) != hostUserNamespace) {
        return 0;
    }
    struct file* exe = BPF_CORE_READ(task, mm, exe_file);
    if (!exe) {
        return 0;
    }
    struct inode* file = BPF_CORE_READ(exe, f_inode);
    *inode = BPF_CORE_READ(file, i_ino);
    *device = file_device(file);
    return *inode != 0;
}
