// How a process holds sockets beyond its descriptors, read the same way by the census and by the programs
// that see holders change: an io_uring ring's registered files, and the descriptors in flight in a Unix
// socket's queue. The file that includes this defines, before it, what is done with each socket found and
// with what cannot be read:
//   static void held_socket(struct hold_walker* walker, struct file* file, struct sock* sk);
//   static void hold_unreadable(struct hold_walker* walker);
// Every pointer here is read through the kernel's memory-reading helper: a ring's and a message's are
// untyped.
#pragma once

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "KernelFiles.bpf.h"

#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10
#define TCP_LISTEN 10
#define SCM_MAX_FD 253
#define FIXED_FILE_FLAGS 7UL // the low bits of a registered file's pointer are flags
#define HOLDS_QUEUE_READ 64  // messages of one Unix socket's queue read at most
#define HOLDS_RING_READ 4096 // files of one ring's table read at most

// Only the kernel's own layout of these is read (CO-RE relocates the fields to this kernel's offsets).
struct inode___mode {
    unsigned short i_mode;
} __attribute__((preserve_access_index));
struct file_operations {
    int (*release)(struct inode*, struct file*);
} __attribute__((preserve_access_index));
struct file___data {
    void* private_data;
    const struct file_operations* f_op;
} __attribute__((preserve_access_index));
struct net {
    unsigned long long net_cookie;
} __attribute__((preserve_access_index));
typedef struct {
    struct net* net;
} possible_net_t;
typedef struct {
    long long counter;
} atomic64_t;
struct sock_common {
    unsigned short skc_family;
    volatile unsigned char skc_state;
    possible_net_t skc_net;
    atomic64_t skc_cookie;
} __attribute__((preserve_access_index));
struct sk_buff;
struct sk_buff_head {
    struct sk_buff* next;
} __attribute__((preserve_access_index));
struct sock {
    struct sock_common __sk_common;
    unsigned short sk_type;
    unsigned short sk_protocol;
    struct sk_buff_head sk_receive_queue;
} __attribute__((preserve_access_index));
struct socket {
    struct sock* sk;
} __attribute__((preserve_access_index));
struct sk_buff {
    struct sk_buff* next;
    char cb[48];
} __attribute__((preserve_access_index));
struct scm_fp_list {
    short count;
    struct file* fp[SCM_MAX_FD];
} __attribute__((preserve_access_index));
struct unix_skb_parms {
    struct scm_fp_list* fp;
} __attribute__((preserve_access_index));
typedef struct {
    int counter;
} atomic_t;
struct scm_stat {
    atomic_t nr_fds;
} __attribute__((preserve_access_index));
struct unix_sock {
    struct scm_stat scm_stat;
} __attribute__((preserve_access_index));

// A ring's registered files, as kernels before 6.13 keep them (an array of tagged pointers and its length)
// and as later ones do (an array of nodes holding them).
struct io_fixed_file {
    unsigned long file_ptr;
} __attribute__((preserve_access_index));
struct io_file_table___flat {
    struct io_fixed_file* files;
} __attribute__((preserve_access_index));
struct io_ring_ctx___flat {
    struct io_file_table___flat file_table;
    unsigned int nr_user_files;
} __attribute__((preserve_access_index));
struct io_rsrc_node {
    unsigned long file_ptr;
} __attribute__((preserve_access_index));
struct io_rsrc_data {
    unsigned int nr;
    struct io_rsrc_node** nodes;
} __attribute__((preserve_access_index));
struct io_file_table___nodes {
    struct io_rsrc_data data;
} __attribute__((preserve_access_index));
struct io_ring_ctx___nodes {
    struct io_file_table___nodes file_table;
} __attribute__((preserve_access_index));

// What io_uring does as a ring's last descriptor closes, which tells a ring among a process's files (0 where
// the kernel does not say: its rings are then not read).
extern const void io_uring_release __ksym __weak;

struct hold_walker;
static void held_socket(struct hold_walker* walker, struct file* file, struct sock* sk);
static void hold_unreadable(struct hold_walker* walker);

// The socket of a file, when it is one.
static __always_inline struct sock* socket_of(struct file* file) {
    struct inode* inode = BPF_CORE_READ(file, f_inode);
    if ((BPF_CORE_READ((struct inode___mode*)inode, i_mode) & S_IFMT) != S_IFSOCK) {
        return 0;
    }
    struct socket* socket = BPF_CORE_READ((struct file___data*)file, private_data);
    return BPF_CORE_READ(socket, sk);
}

static __always_inline int is_ring(struct file* file) {
    const void* release = &io_uring_release;
    return release && (const void*)BPF_CORE_READ((struct file___data*)file, f_op, release) == release;
}

// Whether a socket is one the host judges flows for: a datagram socket or a TCP listener of its namespace.
static __always_inline int judged_socket(struct sock* sk, __u64 netns) {
    const unsigned short family = BPF_CORE_READ(sk, __sk_common.skc_family);
    if ((family != AF_INET && family != AF_INET6) ||
        BPF_CORE_READ(sk, __sk_common.skc_net.net, net_cookie) != netns) {
        return 0;
    }
    return BPF_CORE_READ(sk, sk_type) == 2 /* SOCK_DGRAM */ ||
           BPF_CORE_READ(sk, __sk_common.skc_state) == TCP_LISTEN;
}

// A ring's registered files.
struct ring_walk {
    struct hold_walker* walker;
    void* table; // the array of files, or of nodes
    int nodes;   // the table holds nodes (kernels from 6.13)
};

// The table of registered files of a ring (its context), and how many it holds: false for a layout this program
// does not know.
static __always_inline int ring_files(void* context, struct ring_walk* walk, __u32* count) {
    if (bpf_core_field_exists(struct io_file_table___nodes, data)) {
        struct io_ring_ctx___nodes* nodes = context;
        *count = BPF_CORE_READ(nodes, file_table.data.nr);
        walk->table = BPF_CORE_READ(nodes, file_table.data.nodes);
        walk->nodes = 1;
        return 1;
    }
    if (bpf_core_field_exists(struct io_ring_ctx___flat, nr_user_files)) {
        struct io_ring_ctx___flat* flat = context;
        *count = BPF_CORE_READ(flat, nr_user_files);
        walk->table = BPF_CORE_READ(flat, file_table.files);
        return 1;
    }
    return 0;
}

// The file registered at `index` of a ring's table (within its count).
static __always_inline struct file* registered_file(const struct ring_walk* walk, __u32 index) {
    unsigned long tagged = 0;
    if (walk->nodes) {
        struct io_rsrc_node* node = 0;
        bpf_probe_read_kernel(&node, sizeof node, (struct io_rsrc_node**)walk->table + index);
        if (node) {
            tagged = BPF_CORE_READ(node, file_ptr);
        }
    } else {
        tagged = BPF_CORE_READ((struct io_fixed_file*)walk->table + index, file_ptr);
    }
    return (struct file*)(tagged & ~FIXED_FILE_FLAGS);
}

static long hold_registered(__u32 index, struct ring_walk* walk) {
    struct file* file = registered_file(walk, index);
    if (file) {
        struct sock* sk = socket_of(file);
        if (sk) {
            held_socket(walk->walker, file, sk);
        }
    }
    return 0;
}

static __always_inline void walk_ring(struct hold_walker* walker, struct file* ring) {
    void* context = BPF_CORE_READ((struct file___data*)ring, private_data);
    struct ring_walk walk = {walker, 0, 0};
    __u32 count = 0;
    if (!ring_files(context, &walk, &count)) {
        hold_unreadable(walker); // a layout this program does not know
        return;
    }
    if (count == 0 || !walk.table) {
        return;
    }
    if (count > HOLDS_RING_READ) {
        hold_unreadable(walker);
        count = HOLDS_RING_READ;
    }
    bpf_loop(count, hold_registered, &walk, 0);
}

// The descriptors in flight in a Unix socket's queue.
struct queue_walk {
    struct hold_walker* walker;
    struct sk_buff* head; // the queue itself, which ends its list
    struct sk_buff* next;
    struct scm_fp_list* files;
};

static __always_inline int has_in_flight(struct sock* sk) {
    return BPF_CORE_READ((const struct unix_sock*)sk, scm_stat.nr_fds.counter) > 0;
}

static long hold_passed(__u32 index, struct queue_walk* walk) {
    struct file* file = 0;
    bpf_probe_read_kernel(&file, sizeof file, &walk->files->fp[index & 0xff]);
    if (!file) {
        return 0;
    }
    struct sock* sk = socket_of(file);
    if (sk) {
        if (BPF_CORE_READ(sk, __sk_common.skc_family) != AF_UNIX) {
            held_socket(walk->walker, file, sk);
        } else if (has_in_flight(sk)) {
            hold_unreadable(walk->walker); // descriptors in flight in one in flight
        }
    } else if (is_ring(file)) {
        walk_ring(walk->walker, file);
    }
    return 0;
}

static long hold_message(__u32 index, struct queue_walk* walk) {
    struct sk_buff* message = walk->next;
    if (!message || message == walk->head) {
        return 1;
    }
    walk->next = BPF_CORE_READ(message, next);
    struct scm_fp_list* files = 0;
    bpf_probe_read_kernel(&files, sizeof files,
                          (char*)message + bpf_core_field_offset(struct sk_buff, cb) +
                              bpf_core_field_offset(struct unix_skb_parms, fp));
    if (!files) {
        return 0;
    }
    short count = BPF_CORE_READ(files, count);
    if (count <= 0) {
        return 0;
    }
    if (count > SCM_MAX_FD) {
        count = SCM_MAX_FD;
    }
    walk->files = files;
    bpf_loop(count, hold_passed, walk, 0);
    return 0;
}

static __always_inline void walk_in_flight(struct hold_walker* walker, struct sock* sk) {
    if (!has_in_flight(sk)) {
        return; // the usual case: nothing in flight
    }
    if (BPF_CORE_READ(sk, __sk_common.skc_state) == TCP_LISTEN) {
        hold_unreadable(walker); // in the queues of connections not yet accepted
        return;
    }
    struct queue_walk walk = {walker, 0, 0, 0};
    walk.head = (struct sk_buff*)((char*)sk + bpf_core_field_offset(struct sock, sk_receive_queue));
    walk.next = BPF_CORE_READ(sk, sk_receive_queue.next);
    if (bpf_loop(HOLDS_QUEUE_READ, hold_message, &walk, 0) == HOLDS_QUEUE_READ && walk.next != walk.head) {
        hold_unreadable(walker);
    }
}
