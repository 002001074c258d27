// Every socket's record of the programs that ever held or read it (SocketRecord.h), and how the programs add to
// it. A program with the socket at hand (its creation, a read, a delivery) adds to the record itself; one that
// sees a process come to hold a socket only through the process's tables (a descriptor taken, received or kept
// across an exec, an io_uring request or registration) leaves an arrival under the socket's cookie, which the
// next delivery to the socket or read of it adds to the record, and which the host reads with it. An arrival over
// its user's share is not kept: its program goes on the record as it first reads the socket.
#pragma once

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "ExecPrograms.bpf.h"
#include "SocketRecord.h"

struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    __type(key, int);
    __type(value, struct socket_record);
} socket_records SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, ARRIVAL_CAPACITY);
    __type(key, __u64); // socket cookie
    __type(value, struct holder_arrival);
} holder_arrivals SEC(".maps");

// The copies of the records the host reads, by socket cookie, and how many each user has.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, RECORD_COPY_CAPACITY);
    __type(key, __u64);
    __type(value, struct socket_record);
} record_copies SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u32);
    __type(value, __u64);
} copy_shares SEC(".maps");

// Records without a copy: their user's share, or the table, was full.
__u64 lostCopies = 0;

// How many sockets' arrivals each user has waiting.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u32);
    __type(value, __u64);
} arrival_shares SEC(".maps");

// A new arrival is made here (it is larger than a program's stack may spare).
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct holder_arrival);
} arrival_scratch SEC(".maps");

// Arrivals that found their user's share, or the table, full.
__u64 lostArrivals = 0;

// Whether the user may have one more of what `shares` counts (at most `share`), which is then counted.
static __always_inline int take_share(void* shares, __u32 uid, __u64 share) {
    __u64* count = bpf_map_lookup_elem(shares, &uid);
    if (!count) {
        const __u64 none = 0;
        bpf_map_update_elem(shares, &uid, &none, BPF_NOEXIST);
        count = bpf_map_lookup_elem(shares, &uid);
    }
    if (!count || *count >= share) {
        return 0;
    }
    __sync_fetch_and_add(count, 1);
    return 1;
}

static __always_inline void give_back_share(void* shares, __u32 uid) {
    __u64* count = bpf_map_lookup_elem(shares, &uid);
    if (count && *count > 0) {
        __sync_fetch_and_sub(count, 1);
    }
}

// The process running on `task` as a holder: the program it is judged as, its user, and the process itself.
static __always_inline void holder_of(void* of, struct record_holder* holder) {
    struct task_struct___exec* task = of;
    exec_program_of(task, &holder->inode, &holder->device);
    holder->uid = BPF_CORE_READ(task, real_cred, uid.val);
    holder->tgid = (__u32)BPF_CORE_READ(task, tgid);
    holder->startTime = BPF_CORE_READ(task, group_leader, start_boottime);
    holder->unused = 0;
}

// One program: the same file run by the same user (any two holders whose programs cannot be told are one).
static __always_inline int same_program(const struct record_holder* a, const struct record_holder* b) {
    return a->inode == b->inode && a->device == b->device && a->uid == b->uid;
}

// Adds the holder's program to the record unless it is there already (then the process seen is updated, so that
// the host judges the program by a process that most likely still runs): whether the record changed.
static __always_inline int add_holder(struct socket_record* record, const struct record_holder* holder) {
    const __u32 count = record->count;
#pragma unroll
    for (int index = 0; index < SOCKET_RECORD_HOLDERS; ++index) {
        if (index < count && same_program(&record->holder[index], holder)) {
            record->holder[index].tgid = holder->tgid;
            record->holder[index].startTime = holder->startTime;
            return 0;
        }
    }
    if (record->overflowed) {
        return 0; // any program may be on it already
    }
    const __u32 slot = __sync_fetch_and_add(&record->count, 1);
    if (slot >= SOCKET_RECORD_HOLDERS) {
        record->count = SOCKET_RECORD_HOLDERS;
        record->overflowed = 1;
    } else {
        record->holder[slot & (SOCKET_RECORD_HOLDERS - 1)] = *holder;
    }
    __sync_fetch_and_add(&record->version, 1);
    return 1;
}

// A process has come to hold the socket with this cookie (0: a socket whose cookie was never asked for, made
// before the programs were loaded: its holder is recorded as it reads). A function of its own, checked once by
// the kernel rather than at every place a program calls it.
__attribute__((noinline)) int arrive(__u64 cookie, const struct record_holder* holder) {
    if (cookie == 0 || !holder) {
        return 0;
    }
    struct holder_arrival* arrival = bpf_map_lookup_elem(&holder_arrivals, &cookie);
    if (!arrival) {
        if (!take_share(&arrival_shares, holder->uid, ARRIVAL_USER_SHARE)) {
            __sync_fetch_and_add(&lostArrivals, 1);
            return 0;
        }
        const __u32 zero = 0;
        struct holder_arrival* fresh = bpf_map_lookup_elem(&arrival_scratch, &zero);
        if (fresh) {
            fresh->count = 0;
            fresh->counted = holder->uid;
        }
        if (!fresh || bpf_map_update_elem(&holder_arrivals, &cookie, fresh, BPF_NOEXIST) != 0) {
            give_back_share(&arrival_shares, holder->uid);
        }
        arrival = bpf_map_lookup_elem(&holder_arrivals, &cookie);
        if (!arrival) {
            __sync_fetch_and_add(&lostArrivals, 1);
            return 0;
        }
    }
    const __u32 count = arrival->count;
#pragma unroll
    for (int index = 0; index < ARRIVAL_HOLDERS; ++index) {
        if (index < count && same_program(&arrival->holder[index], holder)) {
            arrival->holder[index].tgid = holder->tgid;
            arrival->holder[index].startTime = holder->startTime;
            return 0;
        }
    }
    const __u32 slot = __sync_fetch_and_add(&arrival->count, 1);
    if (slot >= ARRIVAL_HOLDERS) {
        arrival->count = ARRIVAL_HOLDERS;
        __sync_fetch_and_add(&lostArrivals, 1);
        return 0;
    }
    arrival->holder[slot & (ARRIVAL_HOLDERS - 1)] = *holder;
    return 0;
}

// Copies the socket's record where the host reads it; a new copy counts against `uid`'s share.
static __always_inline void copy_record(__u64 cookie, const struct socket_record* record, __u32 uid) {
    struct socket_record* copy = bpf_map_lookup_elem(&record_copies, &cookie);
    if (copy) {
        const __u32 counted = copy->counted;
        *copy = *record;
        copy->counted = counted;
        return;
    }
    if (!take_share(&copy_shares, uid, RECORD_COPY_USER_SHARE)) {
        __sync_fetch_and_add(&lostCopies, 1);
        return;
    }
    if (bpf_map_update_elem(&record_copies, &cookie, record, BPF_NOEXIST) != 0) {
        give_back_share(&copy_shares, uid);
        __sync_fetch_and_add(&lostCopies, 1);
        return;
    }
    copy = bpf_map_lookup_elem(&record_copies, &cookie);
    if (copy) {
        copy->counted = uid;
    }
}

// The socket's copy goes as it closes.
static __always_inline void forget_copy(__u64 cookie) {
    const struct socket_record* copy = bpf_map_lookup_elem(&record_copies, &cookie);
    if (!copy) {
        return;
    }
    const __u32 counted = copy->counted;
    if (bpf_map_delete_elem(&record_copies, &cookie) == 0) {
        give_back_share(&copy_shares, counted);
    }
}

// Adds what arrived for the socket to its record: whether the record changed.
static __always_inline int take_arrivals(__u64 cookie, struct socket_record* record) {
    struct holder_arrival* arrival = bpf_map_lookup_elem(&holder_arrivals, &cookie);
    if (!arrival) {
        return 0;
    }
    int changed = 0;
    const __u32 count = arrival->count;
#pragma unroll
    for (int index = 0; index < ARRIVAL_HOLDERS; ++index) {
        if (index < count) {
            changed |= add_holder(record, &arrival->holder[index]);
        }
    }
    const __u32 counted = arrival->counted;
    if (bpf_map_delete_elem(&holder_arrivals, &cookie) == 0) {
        give_back_share(&arrival_shares, counted);
    }
    return changed;
}
