// Lists who holds the sockets the host judges flows for (the datagram sockets and TCP listeners of its
// network namespace): one pass over the kernel's task and descriptor tables (BPF iterators the host reads),
// which costs a small part of what a walk over /proc does. A process holds a socket by a descriptor of its
// own, through an io_uring ring it holds (the ring's registered files, by a descriptor of the ring or a ring
// registered with one of its threads), or in flight in a Unix socket it holds (a message carrying the
// socket's descriptor, which it may receive). A thread that shares its process's descriptor table is not
// listed again. Each user's holds are listed up to a share; past it, or where the kernel's layout cannot be
// read, the user's holds are marked unlisted.
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "SocketHolderRecord.h"
#include "ExecPrograms.bpf.h"
#include "SocketHolds.bpf.h"
#include "SocketRecords.bpf.h"

#define IO_RINGFD_REG_MAX 16

// Only the kernel's own layout of these is read (CO-RE relocates the fields to this kernel's offsets).
struct mm_struct {
    unsigned long arg_start;
} __attribute__((preserve_access_index));
struct fdtable {
    unsigned long* close_on_exec;
} __attribute__((preserve_access_index));
struct files_struct {
    struct fdtable* fdt;
} __attribute__((preserve_access_index));
typedef struct {
    unsigned int val;
} kuid_t;
struct user_namespace {
    struct user_namespace* parent;
    int level;
    kuid_t owner;
} __attribute__((preserve_access_index));
struct cred {
    kuid_t uid;
    struct user_namespace* user_ns;
} __attribute__((preserve_access_index));
struct io_uring_task {
    struct file* registered_rings[IO_RINGFD_REG_MAX];
} __attribute__((preserve_access_index));
struct task_struct {
    int pid;
    int tgid;
    struct mm_struct* mm;
    const struct cred* real_cred;
    struct io_uring_task* io_uring;
    struct files_struct* files;
    unsigned int in_execve : 1;
} __attribute__((preserve_access_index));

struct seq_file;
struct bpf_iter_meta {
    struct seq_file* seq;
} __attribute__((preserve_access_index));
struct bpf_iter__task_file {
    struct bpf_iter_meta* meta;
    struct task_struct* task;
    __u32 fd;
    struct file* file;
} __attribute__((preserve_access_index));
struct bpf_iter__task {
    struct bpf_iter_meta* meta;
    struct task_struct* task;
} __attribute__((preserve_access_index));

// Set by the host: its network namespace before it loads the program, the number of the pass before each
// pass.
const volatile __u64 hostNetns = 0;
__u64 censusPass = 0;

// Each user's holds listed in the pass under way.
struct user_share {
    __u64 pass;
    __u32 listed;
    __u32 marked; // the user's holds are marked unlisted in this pass already
};
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u32);
    __type(value, struct user_share);
} user_shares SEC(".maps");

// The holder a pass is looking at: its process, and how it holds what it is found with; and the process as a
// socket's record names a holder.
struct hold_walker {
    struct seq_file* seq;
    struct socket_holder_record record;
    struct record_holder holder;
};

static __always_inline struct user_share* share_of(__u32 uid) {
    struct user_share* share = bpf_map_lookup_elem(&user_shares, &uid);
    if (!share) {
        struct user_share fresh = {censusPass, 0, 0};
        bpf_map_update_elem(&user_shares, &uid, &fresh, BPF_ANY);
        share = bpf_map_lookup_elem(&user_shares, &uid);
        if (!share) {
            return 0;
        }
    }
    if (share->pass != censusPass) {
        share->pass = censusPass;
        share->listed = 0;
        share->marked = 0;
    }
    return share;
}

// Marks the holder's user's holds unlisted, once a pass.
static void hold_unreadable(struct hold_walker* holder) {
    struct user_share* share = share_of(holder->record.uid);
    if (share && share->marked) {
        return;
    }
    if (share) {
        share->marked = 1;
    }
    struct socket_holder_record record = holder->record;
    record.socket = 0;
    record.via = holders_unlisted;
    bpf_seq_write(holder->seq, &record, sizeof record);
}

// The user accountable for a process: its real user, or the maker of the outermost user namespace it runs in
// (any user may make namespaces in which its processes run as any number of users).
static __always_inline __u32 accountable_user(struct task_struct* task) {
    const struct cred* cred = BPF_CORE_READ(task, real_cred);
    __u32 uid = BPF_CORE_READ(cred, uid.val);
    struct user_namespace* space = BPF_CORE_READ(cred, user_ns);
    for (int depth = 0; depth < 33 && space; ++depth) {
        if (BPF_CORE_READ(space, level) <= 0) {
            break;
        }
        uid = BPF_CORE_READ(space, owner.val);
        space = BPF_CORE_READ(space, parent);
    }
    return uid;
}

// Lists a socket the host judges flows for (a datagram socket or a TCP listener of its namespace) as the
// holder's, within its user's share.
static void held_socket(struct hold_walker* holder, struct file* file, struct sock* sk) {
    if (!judged_socket(sk, hostNetns)) {
        return;
    }
    struct user_share* share = share_of(holder->record.uid);
    if (!share) {
        hold_unreadable(holder);
        return;
    }
    if (share->listed >= CENSUS_USER_SHARE) {
        hold_unreadable(holder);
        return;
    }
    share->listed += 1;
    holder->record.socket = BPF_CORE_READ(file, f_inode, i_ino);
    bpf_seq_write(holder->seq, &holder->record, sizeof holder->record);
    // Whatever it holds goes on the socket's record too: a socket made before the programs were loaded has no
    // other account of its holders.
    arrive(BPF_CORE_READ(sk, __sk_common.skc_cookie.counter), &holder->holder);
}

static __always_inline void start_holder(struct hold_walker* holder, struct seq_file* seq,
                                         struct task_struct* task) {
    holder->seq = seq;
    holder->record.tgid = (__u32)BPF_CORE_READ(task, tgid);
    holder->record.tid = (__u32)BPF_CORE_READ(task, pid);
    holder->record.uid = accountable_user(task);
    // The program it exec'd ({0, 0} when that cannot be told).
    holder_of(task, &holder->holder);
    holder->record.exeInode = holder->holder.inode;
    holder->record.exeDevice = holder->holder.device;
}

// Whether a descriptor of a task in the middle of an exec is one the exec closes before the new program runs:
// the task has its new program's memory (no arguments laid out in it yet: that comes after the close) and the
// descriptor is close-on-exec. Until its new memory is in place the exec may still fail, and the old program,
// whose memory it still has, keeps the descriptor.
static __always_inline int closed_by_exec(struct task_struct* task, __u32 fd) {
    if (!bpf_core_field_exists(task->in_execve) || !BPF_CORE_READ_BITFIELD_PROBED(task, in_execve) ||
        BPF_CORE_READ(task, mm, arg_start) != 0) {
        return 0;
    }
    unsigned long* bits = BPF_CORE_READ(task, files, fdt, close_on_exec);
    unsigned long word = 0;
    if (!bits || bpf_probe_read_kernel(&word, sizeof word, bits + fd / (8 * sizeof word)) != 0) {
        return 0;
    }
    return (word >> (fd % (8 * sizeof word))) & 1;
}

SEC("iter/task_file")
int socket_holders(struct bpf_iter__task_file* ctx) {
    struct task_struct* task = ctx->task;
    struct file* file = ctx->file;
    // A task that has let go of its memory is exiting: it runs no program again and lets go of its files
    // next, so nothing is read through what it holds (whoever takes a file of it is marked as it does). Nor
    // is what an exec under way closes before its program runs, which would be taken for the new program's.
    if (!task || !file || !BPF_CORE_READ(task, mm) || closed_by_exec(task, ctx->fd)) {
        return 0;
    }
    struct sock* sk = socket_of(file);
    const int ring = !sk && is_ring(file);
    if (!sk && !ring) {
        return 0;
    }
    struct hold_walker holder = {};
    start_holder(&holder, ctx->meta->seq, task);
    holder.record.descriptor = (__s32)ctx->fd;
    if (ring) {
        holder.record.via = held_in_ring;
        walk_ring(&holder, file);
    } else if (BPF_CORE_READ(sk, __sk_common.skc_family) == AF_UNIX) {
        holder.record.via = held_in_flight;
        walk_in_flight(&holder, sk);
    } else {
        holder.record.via = held_by_descriptor;
        held_socket(&holder, file, sk);
    }
    return 0;
}

// Rings registered with a thread, which it may use without a descriptor of them.
struct registered_walk {
    struct hold_walker* holder;
    struct io_uring_task* rings;
};

static long note_registered_ring(__u32 index, struct registered_walk* walk) {
    struct file* ring = 0;
    bpf_probe_read_kernel(&ring, sizeof ring,
                          &walk->rings->registered_rings[index & (IO_RINGFD_REG_MAX - 1)]);
    if (ring) {
        walk_ring(walk->holder, ring);
    }
    return 0;
}

SEC("iter/task")
int ring_holders(struct bpf_iter__task* ctx) {
    struct task_struct* task = ctx->task;
    if (!task) {
        return 0;
    }
    struct io_uring_task* rings = BPF_CORE_READ(task, io_uring);
    if (!rings) {
        return 0;
    }
    struct hold_walker holder = {};
    start_holder(&holder, ctx->meta->seq, task);
    holder.record.descriptor = -1;
    holder.record.via = held_in_registered_ring;
    if (!bpf_core_field_exists(struct io_uring_task, registered_rings)) {
        return 0; // a kernel without registered rings
    }
    struct registered_walk walk = {&holder, rings};
    bpf_loop(IO_RINGFD_REG_MAX, note_registered_ring, &walk, 0);
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
