// Records, at every exec in the host's network namespace, what the host needs to judge the process later: its
// start, its credentials and the program it exec'd (the file, and the path it was exec'd by), in a table
// keyed by thread group that the host reads only when it needs it; a forked process's record is its parent's
// program with its own start and credentials. And, at every exec of the machine, the program each live process
// is judged as (ExecPrograms.bpf.h), handed to forked children and let go as the process ends. A process start wakes the host only when the program is one it
// expects to send, and only within its user's budget of such notices. What a process that sends one datagram
// and exits at once ran is known this way, in any network namespace.
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "ExecPrograms.bpf.h"
#include "KernelFiles.bpf.h"
#include "ProcessStartRecord.h"

#define PIDTYPE_SID 3

// Only the kernel's own layout of these is read (CO-RE relocates the fields to this kernel's offsets).
struct timespec64 {
    long long tv_sec;
    long tv_nsec;
};
struct inode___split_ctime {
    long long i_ctime_sec;
    unsigned int i_ctime_nsec;
} __attribute__((preserve_access_index));
struct inode___hidden_ctime {
    struct timespec64 __i_ctime;
} __attribute__((preserve_access_index));
struct inode___ctime {
    struct timespec64 i_ctime;
} __attribute__((preserve_access_index));
typedef struct {
    unsigned int val;
} kuid_t;
typedef struct {
    unsigned int val;
} kgid_t;
struct cred {
    kuid_t uid;
    kgid_t gid;
    kuid_t euid;
    kgid_t egid;
} __attribute__((preserve_access_index));
struct upid {
    int nr;
} __attribute__((preserve_access_index));
struct pid {
    struct upid numbers[1];
} __attribute__((preserve_access_index));
typedef struct {
    int counter;
} atomic_t;
struct signal_struct {
    struct pid* pids[4];
    atomic_t live;
} __attribute__((preserve_access_index));
struct net {
    unsigned long long net_cookie;
} __attribute__((preserve_access_index));
struct nsproxy {
    struct net* net_ns;
} __attribute__((preserve_access_index));
struct task_struct {
    int tgid;
    struct task_struct* group_leader;
    unsigned long long start_boottime;
    const struct cred* real_cred;
    struct signal_struct* signal;
    struct nsproxy* nsproxy;
    kuid_t loginuid;
} __attribute__((preserve_access_index));
struct linux_binprm {
    struct file* file;
    const char* interp;
} __attribute__((preserve_access_index));

// Set by the host before it loads the program.
const volatile __u64 hostNetns = 0;
const volatile __u32 userNotices = START_NOTICES_PER_USER;
const volatile __u32 classNotices = START_NOTICES_PER_CLASS;
const volatile __u32 noticeWindowShift = START_NOTICE_WINDOW_SHIFT;

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, PROCESS_START_CAPACITY);
    __type(key, __u32); // thread group id
    __type(value, struct process_start);
} process_starts SEC(".maps");

// The programs the host has seen send, written by the host.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, EXPECTED_PROGRAM_CAPACITY);
    __type(key, struct program_file);
    __type(value, __u8);
} expected_programs SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, START_NOTICE_RING);
} start_notices SEC(".maps");

// The notices each user, and each class of users, was given in the current window.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, NOTICE_BUDGET_USERS);
    __type(key, __u32); // real user id
    __type(value, struct notice_budget);
} user_notice_budgets SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, NOTICE_BUDGET_CLASSES);
    __type(key, __u32);
    __type(value, struct notice_budget);
} class_notice_budgets SEC(".maps");

// A record is larger than a program's stack: it is made here.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct process_start);
} scratch SEC(".maps");

static __always_inline void read_change_time(struct inode* inode, struct process_start* start) {
    if (bpf_core_field_exists(((struct inode___split_ctime*)0)->i_ctime_sec)) {
        const struct inode___split_ctime* split = (const void*)inode;
        start->changedSeconds = BPF_CORE_READ(split, i_ctime_sec);
        // Its top bit says whether the time was read since it was set (fine-grained timestamps), not the time.
        start->changedNanoseconds = BPF_CORE_READ(split, i_ctime_nsec) & 0x7fffffff;
    } else if (bpf_core_field_exists(((struct inode___hidden_ctime*)0)->__i_ctime)) {
        const struct inode___hidden_ctime* hidden = (const void*)inode;
        start->changedSeconds = BPF_CORE_READ(hidden, __i_ctime.tv_sec);
        start->changedNanoseconds = (__u32)BPF_CORE_READ(hidden, __i_ctime.tv_nsec);
    } else {
        const struct inode___ctime* plain = (const void*)inode;
        start->changedSeconds = BPF_CORE_READ(plain, i_ctime.tv_sec);
        start->changedNanoseconds = (__u32)BPF_CORE_READ(plain, i_ctime.tv_nsec);
    }
}

// Spends one notice of the budget in the window; false when none is left. Processors that begin a window at once
// may give a few more: the bound holds to within the number of processors.
static __always_inline int spend(struct notice_budget* budget, __u64 window, __u32 allowed) {
    if (budget->window != window) {
        budget->window = window;
        budget->spent = 0;
    }
    if (budget->spent >= allowed) {
        return 0;
    }
    __sync_fetch_and_add(&budget->spent, 1);
    return 1;
}

// Whether the user, and its class, may be told of one more start in this window. A user whose entry the table
// forgot (each user of thousands at once has one) begins the window anew: its class's budget holds all the same.
static __always_inline int within_budget(__u32 uid) {
    const __u64 window = bpf_ktime_get_ns() >> noticeWindowShift;
    struct notice_budget* user = bpf_map_lookup_elem(&user_notice_budgets, &uid);
    if (!user) {
        const struct notice_budget fresh = {window, 0, 0};
        bpf_map_update_elem(&user_notice_budgets, &uid, &fresh, BPF_NOEXIST);
        user = bpf_map_lookup_elem(&user_notice_budgets, &uid);
        if (!user) {
            return 0;
        }
    }
    const __u32 users = uid == 0 ? 0 : uid < 1000 ? 1 : uid < 60000 ? 2 : 3;
    struct notice_budget* users_budget = bpf_map_lookup_elem(&class_notice_budgets, &users);
    return users_budget && spend(user, window, userNotices) && spend(users_budget, window, classNotices);
}

// The program the process exec'd, from now on what it is judged as. A record that cannot be written takes the
// old one away: the process is never judged as what it ran before.
static __always_inline void record_exec(__u32 tgid, __u64 startTime, struct inode* inode) {
    struct exec_program program = {};
    program.startTime = startTime;
    program.inode = BPF_CORE_READ(inode, i_ino);
    program.device = file_device(inode);
    if (bpf_map_update_elem(&exec_programs, &tgid, &program, BPF_ANY) != 0) {
        bpf_map_delete_elem(&exec_programs, &tgid);
    }
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(exec, struct task_struct* task, int oldPid, struct linux_binprm* bprm) {
    struct inode* exec_inode = BPF_CORE_READ(bprm, file, f_inode);
    if (exec_inode) {
        record_exec(bpf_get_current_pid_tgid() >> 32, BPF_CORE_READ(task, group_leader, start_boottime),
                    exec_inode);
    }
    if (BPF_CORE_READ(task, nsproxy, net_ns, net_cookie) != hostNetns) {
        return 0;
    }
    const __u32 zero = 0;
    struct process_start* start = bpf_map_lookup_elem(&scratch, &zero);
    if (!start) {
        return 0;
    }
    const __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    struct inode* inode = BPF_CORE_READ(bprm, file, f_inode);
    if (!inode) {
        return 0;
    }
    start->startTime = BPF_CORE_READ(task, group_leader, start_boottime);
    start->file.device = file_device(inode);
    start->file.unused = 0;
    start->file.inode = BPF_CORE_READ(inode, i_ino);
    read_change_time(inode, start);
    if (bpf_core_field_exists(task->loginuid)) {
        start->loginUid = BPF_CORE_READ(task, loginuid.val);
    } else {
        start->loginUid = 0xffffffff; // no kernel auditing: unset, as /proc shows it
    }
    const struct cred* cred = BPF_CORE_READ(task, real_cred);
    start->uid = BPF_CORE_READ(cred, uid.val);
    start->euid = BPF_CORE_READ(cred, euid.val);
    start->gid = BPF_CORE_READ(cred, gid.val);
    start->egid = BPF_CORE_READ(cred, egid.val);
    struct pid* session = BPF_CORE_READ(task, signal, pids[PIDTYPE_SID]);
    start->session = session ? BPF_CORE_READ(session, numbers[0].nr) : 0;
    const char* path = BPF_CORE_READ(bprm, interp);
    const long length = bpf_probe_read_kernel_str(start->path, sizeof start->path, path);
    // A path that fills the buffer may have been cut short.
    start->pathLength = length > 1 && length < PROCESS_START_PATH ? (__u32)length - 1 : 0;
    bpf_map_update_elem(&process_starts, &tgid, start, BPF_ANY);
    if (bpf_map_lookup_elem(&expected_programs, &start->file) && within_budget(start->uid)) {
        const struct start_notice notice = {
            .tgid = tgid,
            .uid = start->uid,
            .startTime = start->startTime,
            .file = start->file,
            .changedSeconds = start->changedSeconds,
            .changedNanoseconds = start->changedNanoseconds,
            .loginUid = start->loginUid,
            .euid = start->euid,
            .gid = start->gid,
            .egid = start->egid,
            .session = start->session,
        };
        bpf_ringbuf_output(&start_notices, &notice, sizeof notice, 0);
    }
    return 0;
}

// A new thread group runs its parent's program, exec'd by the same path, until it execs one of its own: its
// record is its parent's, with its own start and credentials, so that a child that sends and exits before it
// is read is known as one that exec'd the program would be.
SEC("tp_btf/sched_process_fork")
int BPF_PROG(fork, struct task_struct* parent, struct task_struct* child) {
    const __u32 tgid = BPF_CORE_READ(child, tgid);
    const __u32 parentTgid = BPF_CORE_READ(parent, tgid);
    if (tgid == parentTgid) {
        return 0; // a thread
    }
    // A new process runs its parent's program: judged as what the parent is, which the child cannot change by
    // anything it does before it execs.
    const struct exec_program* judged = bpf_map_lookup_elem(&exec_programs, &parentTgid);
    if (judged && judged->startTime == BPF_CORE_READ(parent, group_leader, start_boottime)) {
        struct exec_program program = *judged;
        program.startTime = BPF_CORE_READ(child, start_boottime);
        if (bpf_map_update_elem(&exec_programs, &tgid, &program, BPF_ANY) != 0) {
            bpf_map_delete_elem(&exec_programs, &tgid);
        }
    } else {
        bpf_map_delete_elem(&exec_programs, &tgid);
    }
    if (BPF_CORE_READ(child, nsproxy, net_ns, net_cookie) != hostNetns) {
        return 0; // another namespace's process
    }
    const struct process_start* inherited = bpf_map_lookup_elem(&process_starts, &parentTgid);
    const __u32 zero = 0;
    struct process_start* start = bpf_map_lookup_elem(&scratch, &zero);
    if (!inherited || !start) {
        return 0;
    }
    __builtin_memcpy(start, inherited, sizeof *start);
    start->startTime = BPF_CORE_READ(child, start_boottime);
    if (bpf_core_field_exists(child->loginuid)) {
        start->loginUid = BPF_CORE_READ(child, loginuid.val);
    }
    const struct cred* cred = BPF_CORE_READ(child, real_cred);
    start->uid = BPF_CORE_READ(cred, uid.val);
    start->euid = BPF_CORE_READ(cred, euid.val);
    start->gid = BPF_CORE_READ(cred, gid.val);
    start->egid = BPF_CORE_READ(cred, egid.val);
    struct pid* session = BPF_CORE_READ(child, signal, pids[PIDTYPE_SID]);
    start->session = session ? BPF_CORE_READ(session, numbers[0].nr) : 0;
    bpf_map_update_elem(&process_starts, &tgid, start, BPF_ANY);
    return 0;
}

// A process whose last thread exits lets go of its record.
SEC("tp_btf/sched_process_exit")
int BPF_PROG(process_exit, struct task_struct* task) {
    if (BPF_CORE_READ(task, signal, live.counter) != 0) {
        return 0;
    }
    const __u32 tgid = BPF_CORE_READ(task, tgid);
    bpf_map_delete_elem(&exec_programs, &tgid);
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
