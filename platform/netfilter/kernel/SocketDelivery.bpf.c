// Lets what arrives reach a program's socket only while every program that ever held or read the socket is one the
// host judged for it: the last word on every packet delivered to a socket of the host's network namespace (a
// cgroup ingress program, which runs as the kernel hands the packet to the socket). Each socket keeps its record
// of those programs (SocketRecords.bpf.h), from its creation on: its maker, and every program that came to hold
// it (a copy taken with pidfd_getfd, received with SCM_RIGHTS by any way of receiving, kept across an exec, an
// io_uring ring's registered files and every request submitted on it) or read it. A socket the host judged goes
// on getting what arrives while its record is still the one judged; once a program is added, nothing more is
// delivered to it until the host has judged the record anew, which it is told of once. A datagram of a flow the
// host judged for another socket goes no further either (the socket that took the flow's addresses and ports, or
// connected to its peer, after the flow's own).
//
// The host may steer a flow's datagrams to the flow's own socket where the kernel lets a lookup be chosen (an
// sk_lookup program, which runs before the lookup of unconnected sockets): it asks for the socket, and an
// iterator over the namespace's UDP sockets puts it in a map of sockets by cookie.
#include "IpHeaders.bpf.h"
#include "SocketDeliveryRecord.h"
#include "ExecPrograms.bpf.h"
#include "SocketHolds.bpf.h"
#include "SocketRecords.bpf.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <linux/bpf.h>

#define SOCK_DGRAM 2
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_ICMPV6 58
#define IPPROTO_UDPLITE 136
#define ICMP_ECHOREPLY 0
#define ICMPV6_ECHO_REPLY 129
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define SK_PASS 1
#define SOL_SOCKET 1
#define SCM_RIGHTS 1
// x86-64's numbers of the system calls that hand a process descriptors of another's files, and those of its
// 32-bit system calls (the socket calls also through socketcall, whose numbers are the call's first argument).
#define NR_RECVMSG 47
#define NR_RECVMMSG 299
#define NR_IO_URING_REGISTER 427
#define NR_PIDFD_GETFD 438
#define NR32_SOCKETCALL 102
#define NR32_RECVMMSG 337
#define NR32_RECVMSG 372
#define NR32_RECVMMSG_TIME64 417
#define SOCKETCALL_RECVMSG 17
#define SOCKETCALL_RECVMMSG 19
#define TS_COMPAT 0x0002 // the thread is in a 32-bit system call
// io_uring_register's operations that put files in a ring's table.
#define IORING_REGISTER_FILES 2
#define IORING_REGISTER_FILES_UPDATE 6
#define IORING_REGISTER_FILES2 13
#define IORING_REGISTER_FILES_UPDATE2 14
// io_uring's requests that name a second file (the one spliced from), and the flag that says it is a
// registered one; and the flag of a request whose file is registered.
#define IORING_OP_SPLICE 30
#define IORING_OP_TEE 33
#define SPLICE_F_FD_IN_FIXED (1U << 31)
#define REQ_F_FIXED_FILE 1ULL

// Only the kernel's own layout of these is read (CO-RE relocates the fields to this kernel's offsets).
struct fdtable {
    unsigned int max_fds;
    struct file** fd;
} __attribute__((preserve_access_index));
struct files_struct {
    struct fdtable* fdt;
} __attribute__((preserve_access_index));
struct thread_info {
    unsigned int status;
} __attribute__((preserve_access_index));
struct task_struct {
    struct thread_info thread_info;
    int tgid;
    struct files_struct* files;
} __attribute__((preserve_access_index));
struct pt_regs {
    unsigned long bx;
    unsigned long cx;
    unsigned long di;
    unsigned long si;
    unsigned long orig_ax;
} __attribute__((preserve_access_index));
struct io_ring_ctx;
struct io_cqe {
    int fd;
} __attribute__((preserve_access_index));
struct io_kiocb {
    struct file* file;
    unsigned char opcode;
    unsigned long long flags;
    struct io_ring_ctx* ctx;
    struct io_cqe cqe;
} __attribute__((preserve_access_index));
// As a 64-bit process hands them to recvmsg and recvmmsg, and a 32-bit one.
struct user_msghdr {
    void* msg_name;
    int msg_namelen;
    void* msg_iov;
    unsigned long msg_iovlen;
    void* msg_control;
    unsigned long msg_controllen;
    unsigned int msg_flags;
};
struct user_mmsghdr {
    struct user_msghdr msg_hdr;
    unsigned int msg_len;
};
struct user_cmsghdr {
    unsigned long cmsg_len;
    int cmsg_level;
    int cmsg_type;
};
struct compat_msghdr {
    __u32 msg_name;
    int msg_namelen;
    __u32 msg_iov;
    __u32 msg_iovlen;
    __u32 msg_control;
    __u32 msg_controllen;
    __u32 msg_flags;
};
struct compat_mmsghdr {
    struct compat_msghdr msg_hdr;
    __u32 msg_len;
};
struct compat_cmsghdr {
    __u32 cmsg_len;
    int cmsg_level;
    int cmsg_type;
};
// The start of an io_uring splice request's own part, as the kernel keeps it where the request's file would be.
struct io_splice_command {
    struct file* file_out;
    __s64 off_out;
    __s64 off_in;
    __u64 len;
    int splice_fd_in;
    unsigned int flags;
};
struct udp_sock;
struct seq_file;
struct bpf_iter_meta {
    struct seq_file* seq;
} __attribute__((preserve_access_index));
struct bpf_iter__udp {
    struct bpf_iter_meta* meta;
    struct udp_sock* udp_sk;
} __attribute__((preserve_access_index));

// A socket's own addresses and ports, read where a notice names it.
struct in6_addr___record {
    __u8 bytes[16];
};
struct sock_common___record {
    __u32 skc_daddr;
    __u32 skc_rcv_saddr;
    __u16 skc_dport;
    __u16 skc_num;
    unsigned short skc_family;
    volatile unsigned char skc_state;
    struct in6_addr___record skc_v6_daddr;
    struct in6_addr___record skc_v6_rcv_saddr;
} __attribute__((preserve_access_index));
struct sock___record {
    struct sock_common___record __sk_common;
    unsigned short sk_protocol;
} __attribute__((preserve_access_index));

// Set by the host before it loads the programs.
const volatile __u64 hostNetns = 0;

// The host's clearances, by socket cookie.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, DELIVERY_CLEARANCE_CAPACITY);
    __type(key, __u64);
    __type(value, struct socket_clearance);
} clearances SEC(".maps");

// The datagram and echo flows the host let go, each with the socket it judged (0: the flow has ended): the
// flow-sender programs' own map, which the host hands this object before it loads (an empty one of its own
// otherwise).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, SENDER_FLOW_CAPACITY);
    __type(key, struct flow_key);
    __type(value, __u64);
} flow_sockets SEC(".maps");

// Each user's notices of datagrams stopped on their way to its sockets, so that none crowds out another's.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, __u32);
    __type(value, struct write_rate);
} rider_rates SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, DELIVERY_NOTICE_RING);
} notices SEC(".maps");

// Notices that found the ring buffer full.
__u64 lostNotices = 0;

// The sockets whose flows' datagrams are steered to them, by cookie, and those the host asks to be (the
// iterator puts them in the first as it meets them). A socket leaves the first as it closes.
struct {
    __uint(type, BPF_MAP_TYPE_SOCKHASH);
    __uint(max_entries, DELIVERY_STEERED_CAPACITY);
    __type(key, __u64);
    __type(value, __u64);
} steered_sockets SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, DELIVERY_STEERED_CAPACITY);
    __type(key, __u64);
    __type(value, __u8);
} steering_wanted SEC(".maps");

// The process that has come to hold files.
struct hold_walker {
    struct record_holder holder;
};

static __always_inline void note_lost(void) {
    __sync_fetch_and_add(&lostNotices, 1);
}

// Whether a socket has a record: one of the host's namespace's IPv4 and IPv6 sockets.
static __always_inline int recorded_socket(struct sock* sk) {
    const unsigned short family = BPF_CORE_READ(sk, __sk_common.skc_family);
    return (family == AF_INET || family == AF_INET6) &&
           BPF_CORE_READ(sk, __sk_common.skc_net.net, net_cookie) == hostNetns;
}

static void held_socket(struct hold_walker* walker, struct file* file, struct sock* sk) {
    if (recorded_socket(sk)) {
        arrive(BPF_CORE_READ(sk, __sk_common.skc_cookie.counter), &walker->holder);
    }
}

// More than was looked at: what was not is recorded as it is first read.
static void hold_unreadable(struct hold_walker* walker) {
    __sync_fetch_and_add(&lostArrivals, 1);
}

// A file the walker's process has come to hold: a socket, or a ring whose registered files it may now use.
static __always_inline void came_to_hold(struct hold_walker* walker, struct file* file) {
    if (!file) {
        return;
    }
    struct sock* sk = socket_of(file);
    if (sk) {
        held_socket(walker, file, sk);
    } else if (is_ring(file)) {
        walk_ring(walker, file);
    }
}

static __always_inline struct file* descriptor_file(struct task_struct* task, long fd) {
    struct fdtable* table = BPF_CORE_READ(task, files, fdt);
    if (!table || fd < 0 || fd >= BPF_CORE_READ(table, max_fds)) {
        return 0;
    }
    struct file** files = BPF_CORE_READ(table, fd);
    struct file* file = 0;
    bpf_probe_read_kernel(&file, sizeof file, files + fd);
    return file;
}

// The descriptors a message handed over (SCM_RIGHTS), as the process's buffer holds them once it has received
// it: a 64-bit process's control messages, or (`compat`) a 32-bit one's.
struct received {
    struct hold_walker walker; // kept here, not pointed to: a function checked on its own reads no pointer kept
                               // in memory as one
    struct task_struct* task;
    char* control;
    unsigned long length;
    unsigned long offset;
    int compat;
    int fds[DELIVERY_RECEIVED_FDS];
};

static long check_received_fd(__u32 index, struct received* received) {
    came_to_hold(&received->walker,
                 descriptor_file(received->task, received->fds[index & (DELIVERY_RECEIVED_FDS - 1)]));
    return 0;
}

static long check_control_message(__u32 index, struct received* received) {
    const unsigned long header_size =
        received->compat ? sizeof(struct compat_cmsghdr) : sizeof(struct user_cmsghdr);
    const unsigned long alignment = received->compat ? sizeof(__u32) : sizeof(unsigned long);
    if (received->offset + header_size > received->length) {
        return 1;
    }
    unsigned long length = 0;
    int level = 0;
    int type = 0;
    if (received->compat) {
        struct compat_cmsghdr header = {};
        if (bpf_probe_read_user(&header, sizeof header, received->control + received->offset) != 0) {
            return 1;
        }
        length = header.cmsg_len;
        level = header.cmsg_level;
        type = header.cmsg_type;
    } else {
        struct user_cmsghdr header = {};
        if (bpf_probe_read_user(&header, sizeof header, received->control + received->offset) != 0) {
            return 1;
        }
        length = header.cmsg_len;
        level = header.cmsg_level;
        type = header.cmsg_type;
    }
    if (length < header_size) {
        return 1;
    }
    if (level == SOL_SOCKET && type == SCM_RIGHTS) {
        unsigned long count = (length - header_size) / sizeof(int);
        if (count > DELIVERY_RECEIVED_FDS) {
            hold_unreadable(&received->walker);
            count = DELIVERY_RECEIVED_FDS;
        }
        if (bpf_probe_read_user(received->fds, count * sizeof(int) & (sizeof received->fds - 1),
                                received->control + received->offset + header_size) == 0) {
            bpf_loop((__u32)count, check_received_fd, received, 0);
        }
    }
    received->offset += (length + alignment - 1) & ~(alignment - 1);
    return 0;
}

// A function of its own, checked once by the kernel rather than at every place a program calls it.
__attribute__((noinline)) int check_message(struct received* received, __u64 address) {
    const void* message = (const void*)address;
    if (!received) {
        return 0;
    }
    if (received->compat) {
        struct compat_msghdr header = {};
        if (bpf_probe_read_user(&header, sizeof header, message) != 0 || !header.msg_control) {
            return 0;
        }
        received->control = (char*)(unsigned long)header.msg_control;
        received->length = header.msg_controllen; // as the kernel set it: what it wrote
    } else {
        struct user_msghdr header = {};
        if (bpf_probe_read_user(&header, sizeof header, message) != 0 || !header.msg_control) {
            return 0;
        }
        received->control = header.msg_control;
        received->length = header.msg_controllen;
    }
    received->offset = 0;
    // A loop's state must lie on this function's own stack.
    struct received walk = *received;
    bpf_loop(4, check_control_message, &walk, 0);
    return 0;
}

struct received_messages {
    struct received* received;
    const char* vector;
};

static long check_one_message(__u32 index, struct received_messages* messages) {
    const unsigned long size =
        messages->received->compat ? sizeof(struct compat_mmsghdr) : sizeof(struct user_mmsghdr);
    check_message(messages->received, (__u64)(messages->vector + index * size));
    return 0;
}

static __always_inline void check_messages(struct received* received, const void* vector, long result) {
    struct received_messages messages = {received, vector};
    __u32 count = (__u32)result;
    if (count > DELIVERY_RECEIVED_MESSAGES) {
        hold_unreadable(&received->walker);
        count = DELIVERY_RECEIVED_MESSAGES;
    }
    bpf_loop(count, check_one_message, &messages, 0);
}

// After every system call that ends in the host's interest (a check of the call's number first, in every
// thread of the machine): the descriptors it handed the process, whichever of its forms (64-bit or 32-bit,
// directly or through socketcall) it called.
SEC("tp_btf/sys_exit")
int BPF_PROG(descriptors_taken, struct pt_regs* regs, long result) {
    if (result < 0) {
        return 0;
    }
    const unsigned long call = regs->orig_ax;
    if (call != NR_PIDFD_GETFD && call != NR_RECVMSG && call != NR_RECVMMSG && call != NR_IO_URING_REGISTER &&
        call != NR32_SOCKETCALL && call != NR32_RECVMSG && call != NR32_RECVMMSG && call != NR32_RECVMMSG_TIME64) {
        return 0;
    }
    struct task_struct* task = bpf_get_current_task_btf();
    const int compat = (BPF_CORE_READ(task, thread_info.status) & TS_COMPAT) != 0;
    struct hold_walker walker = {};
    holder_of(task, &walker.holder);
    if (call == NR_PIDFD_GETFD) {
        came_to_hold(&walker, descriptor_file(task, result));
        return 0;
    }
    if (call == NR_IO_URING_REGISTER) {
        const unsigned long operation = compat ? regs->cx : regs->si;
        if (operation != IORING_REGISTER_FILES && operation != IORING_REGISTER_FILES_UPDATE &&
            operation != IORING_REGISTER_FILES2 && operation != IORING_REGISTER_FILES_UPDATE2) {
            return 0;
        }
        // The registering program may use what it registered without a descriptor of its own; so may any other
        // holder of the ring, as it submits a request on it.
        struct file* ring = descriptor_file(task, (long)(compat ? regs->bx : regs->di));
        if (ring && is_ring(ring)) {
            walk_ring(&walker, ring);
        }
        return 0;
    }
    struct received received = {walker, task};
    received.compat = compat;
    if (!compat) {
        if (call == NR_RECVMSG) {
            check_message(&received, regs->si);
        } else if (call == NR_RECVMMSG) {
            check_messages(&received, (const void*)regs->si, result);
        }
        return 0;
    }
    if (call == NR32_RECVMSG) {
        check_message(&received, regs->cx);
    } else if (call == NR32_RECVMMSG || call == NR32_RECVMMSG_TIME64) {
        check_messages(&received, (const void*)regs->cx, result);
    } else if (call == NR32_SOCKETCALL && (regs->bx == SOCKETCALL_RECVMSG || regs->bx == SOCKETCALL_RECVMMSG)) {
        // Its arguments in an array of 32-bit words: the socket, then the message (or the vector).
        __u32 arguments[2] = {};
        if (bpf_probe_read_user(arguments, sizeof arguments, (const void*)regs->cx) != 0) {
            return 0;
        }
        if (regs->bx == SOCKETCALL_RECVMSG) {
            check_message(&received, arguments[1]);
        } else {
            check_messages(&received, (const void*)(unsigned long)arguments[1], result);
        }
    }
    return 0;
}

// The descriptors a process keeps across an exec: from now on another program holds them.
struct kept {
    struct hold_walker* walker;
    struct file** files;
};

static long check_kept(__u32 index, struct kept* kept) {
    struct file* file = 0;
    bpf_probe_read_kernel(&file, sizeof file, kept->files + index);
    came_to_hold(kept->walker, file);
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(program_changed, struct task_struct* task, int oldPid, void* binary) {
    struct hold_walker walker = {};
    holder_of(task, &walker.holder);
    struct fdtable* table = BPF_CORE_READ(task, files, fdt);
    if (!table) {
        return 0;
    }
    __u32 count = BPF_CORE_READ(table, max_fds);
    if (count > DELIVERY_EXEC_FDS) {
        hold_unreadable(&walker);
        count = DELIVERY_EXEC_FDS;
    }
    struct kept kept = {&walker, BPF_CORE_READ(table, fd)};
    bpf_loop(count, check_kept, &kept, 0);
    return 0;
}

// The file of an io_uring request: its own, a registered one (`fixed`) by its index in the ring's table, or one
// of the submitting process's descriptors.
static __always_inline struct file* request_file(struct task_struct* task, struct io_kiocb* request, int fd,
                                                 int fixed) {
    if (!fixed) {
        return descriptor_file(task, fd);
    }
    struct ring_walk walk = {0, 0, 0};
    __u32 count = 0;
    if (!ring_files(BPF_CORE_READ(request, ctx), &walk, &count) || fd < 0 || (__u32)fd >= count || !walk.table) {
        return 0;
    }
    return registered_file(&walk, (__u32)fd);
}

// Every io_uring request as it is submitted: a request in flight on a socket (a receive, an accept, a splice
// from it) holds the socket until it completes, whoever holds a descriptor of it meanwhile.
SEC("tp_btf/io_uring_submit_req")
int BPF_PROG(request_submitted, struct io_kiocb* request) {
#ifdef HALVERN_MUTANT_UNRECORDED_REQUESTS // a test build's fault for the attack search to find (tests/kernel-host)
    return 0;
#endif
    struct task_struct* task = bpf_get_current_task_btf();
    struct hold_walker walker = {};
    holder_of(task, &walker.holder);
    struct file* file = BPF_CORE_READ(request, file);
    if (!file) {
        file = request_file(task, request, BPF_CORE_READ(request, cqe.fd),
                            (BPF_CORE_READ(request, flags) & REQ_F_FIXED_FILE) != 0);
    }
    came_to_hold(&walker, file);
    const unsigned char opcode = BPF_CORE_READ(request, opcode);
    if (opcode == IORING_OP_SPLICE || opcode == IORING_OP_TEE) {
        struct io_splice_command splice = {};
        if (bpf_probe_read_kernel(&splice, sizeof splice, request) == 0) {
            came_to_hold(&walker, request_file(task, request, splice.splice_fd_in,
                                               (splice.flags & SPLICE_F_FD_IN_FIXED) != 0));
        }
    }
    return 0;
}

// The socket's own addresses and ports, its local end first, as a notice names the socket: from the kernel's
// socket, or from what a cgroup program sees of it.
static __always_inline void socket_flow(struct sock___record* sk, struct flow_key* flow) {
    const int ipv4 = BPF_CORE_READ(sk, __sk_common.skc_family) == AF_INET;
    __u8 local[16] = {};
    __u8 remote[16] = {};
    if (ipv4) {
        __u32 address = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
        __builtin_memcpy(local, &address, 4);
        address = BPF_CORE_READ(sk, __sk_common.skc_daddr);
        __builtin_memcpy(remote, &address, 4);
    } else {
        BPF_CORE_READ_INTO(&local, sk, __sk_common.skc_v6_rcv_saddr);
        BPF_CORE_READ_INTO(&remote, sk, __sk_common.skc_v6_daddr);
    }
    *flow = flow_key_of(BPF_CORE_READ(sk, sk_protocol), local, remote, ipv4, BPF_CORE_READ(sk, __sk_common.skc_num),
                        bpf_ntohs(BPF_CORE_READ(sk, __sk_common.skc_dport)));
}

// Tells the host, once a version, that a socket it judged (or judges now) has a program on its record that it has
// not judged: what arrives for it waits until the host has judged the record anew.
static __always_inline void bpf_sock_flow(struct bpf_sock* sk, struct flow_key* flow) {
    const int ipv4 = sk->family == AF_INET;
    __u32 local[4] = {};
    __u32 remote[4] = {};
    if (ipv4) {
        local[0] = sk->src_ip4;
        remote[0] = sk->dst_ip4;
    } else {
#pragma unroll
        for (int word = 0; word < 4; ++word) {
            local[word] = sk->src_ip6[word];
            remote[word] = sk->dst_ip6[word];
        }
    }
    *flow = flow_key_of((__u16)sk->protocol, (const __u8*)local, (const __u8*)remote, ipv4, (__u16)sk->src_port,
                        bpf_ntohs((__u16)sk->dst_port));
}

// Tells the host, once a version, that a socket it judged (or judges now) has a program on its record that it has
// not judged (`notice` names the socket): what arrives for it waits until the host has judged the record anew.
static __always_inline void tell_changed(struct socket_record* record, __u64 cookie,
                                         struct holders_changed_notice* notice) {
    const __u64 version = record->version;
    if (record->notified == version) {
        return;
    }
    record->notified = version;
    notice->kind = notice_holders_changed;
    notice->cookie = cookie;
    notice->version = version;
    if (bpf_ringbuf_output(&notices, notice, sizeof *notice, 0) != 0) {
        note_lost();
    }
}

// Whether what arrives for the socket may be delivered as its record stands: the host judged it at this version,
// or never judged the socket (its flows are judged on their way in, each as it begins). A clearance the host
// wrote for this version makes it the one judged.
static __always_inline int judged_as_it_stands(struct socket_record* record, __u64 cookie) {
    const struct socket_clearance* clearance = bpf_map_lookup_elem(&clearances, &cookie);
    if (clearance) {
        if (clearance->version != record->version) {
            return 0;
        }
        record->judged = clearance->version;
        return 1;
    }
    return record->judged == 0 || record->judged == record->version;
}

// A socket made: its maker is the first on its record. Its cookie is asked for now, so that what comes to hold it
// later is filed under it.
SEC("cgroup/sock_create")
int socket_made(struct bpf_sock* ctx) {
    if ((ctx->family != AF_INET && ctx->family != AF_INET6) || bpf_get_netns_cookie(ctx) != hostNetns) {
        return 1;
    }
    const __u64 cookie = bpf_get_socket_cookie(ctx);
    struct socket_record* record = bpf_sk_storage_get(&socket_records, ctx, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (record) {
        struct record_holder maker = {};
        holder_of(bpf_get_current_task_btf(), &maker);
        add_holder(record, &maker);
        copy_record(cookie, record, maker.uid);
    }
    return 1;
}

// Every read of a socket (recv, read, recvmmsg, splice, io_uring's): the reader goes on its record.
SEC("tp_btf/sock_recv_length")
int BPF_PROG(socket_read, struct sock* sk, int length, int flags) {
    struct sock___record* socket = (void*)sk;
    if (!recorded_socket(sk)) {
        return 0;
    }
    struct socket_record* record = bpf_sk_storage_get(&socket_records, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!record) {
        return 0;
    }
    const __u64 cookie = bpf_get_socket_cookie(sk);
    struct record_holder reader = {};
    holder_of(bpf_get_current_task_btf(), &reader);
    const int arrived = take_arrivals(cookie, record);
    const int changed = add_holder(record, &reader) | arrived;
    if (changed) {
        copy_record(cookie, record, reader.uid);
    }
    if (changed && !judged_as_it_stands(record, cookie) && record->notified != record->version) {
        struct holders_changed_notice notice = {};
        notice.state = BPF_CORE_READ(socket, sk_protocol) == IPPROTO_TCP ? BPF_CORE_READ(socket, __sk_common.skc_state)
                                                                          : 0;
        socket_flow(socket, &notice.flow);
        tell_changed(record, cookie, &notice);
    }
    return 0;
}

// A closed socket's arrivals and its record's copy go with it (its record goes with the socket itself).
SEC("cgroup/sock_release")
int socket_closed(struct bpf_sock* ctx) {
    if (bpf_get_netns_cookie(ctx) != hostNetns) {
        return 1;
    }
    __u64 cookie = bpf_get_socket_cookie(ctx);
    struct holder_arrival* arrival = bpf_map_lookup_elem(&holder_arrivals, &cookie);
    if (arrival) {
        const __u32 counted = arrival->counted;
        if (bpf_map_delete_elem(&holder_arrivals, &cookie) == 0) {
            give_back_share(&arrival_shares, counted);
        }
    }
    forget_copy(cookie);
    return 1;
}

// Whether the user may write one more notice this second.
static __always_inline int within_rate(__u32 uid) {
    const __u64 now = bpf_ktime_get_ns();
    struct write_rate* rate = bpf_map_lookup_elem(&rider_rates, &uid);
    if (!rate) {
        struct write_rate first = {now, 1};
        bpf_map_update_elem(&rider_rates, &uid, &first, BPF_ANY);
        return 1;
    }
    if (now - rate->windowStart > 1000000000ULL) {
        rate->windowStart = now;
        rate->count = 1;
        return 1;
    }
    __sync_fetch_and_add(&rate->count, 1);
    return rate->count <= SENDER_WRITES_PER_SECOND;
}

// The flow of a datagram or echo reply as it arrives, keyed as its flow's packets leave (this machine's end
// first): 1 when read, 0 for a packet of no such flow or one to a group or broadcast address (the kernel
// hands a copy of it to every socket that joined the group, or is bound to the port), -1 when its headers
// cannot be read.
static __always_inline int arriving_flow(struct __sk_buff* skb, __u32 protocol, struct flow_key* flow) {
    __u8 version = 0;
    if (bpf_skb_load_bytes(skb, 0, &version, 1) != 0) {
        return -1;
    }
    __u32 offset = 0;
    __u8 next = 0;
    __u8 local[16] = {};
    __u8 remote[16] = {};
    int ipv4 = 0;
    if (version >> 4 == 4) {
        struct iphdr ip;
        if (bpf_skb_load_bytes(skb, 0, &ip, sizeof ip) != 0) {
            return -1;
        }
        next = ip.protocol;
        offset = (__u32)ip.ihl * 4;
        ipv4 = 1;
        __builtin_memcpy(local, &ip.daddr, 4);
        __builtin_memcpy(remote, &ip.saddr, 4);
    } else if (version >> 4 == 6) {
        struct ipv6hdr ip;
        if (bpf_skb_load_bytes(skb, 0, &ip, sizeof ip) != 0) {
            return -1;
        }
        next = ip.nexthdr;
        offset = sizeof ip;
        __builtin_memcpy(local, ip.daddr, 16);
        __builtin_memcpy(remote, ip.saddr, 16);
#pragma unroll
        for (int hops = 0; hops < 8; ++hops) {
            if (next != 0 && next != 43 && next != 60) {
                break;
            }
            __u8 extension[2];
            if (bpf_skb_load_bytes(skb, offset, extension, sizeof extension) != 0) {
                return -1;
            }
            next = extension[0];
            offset += ((__u32)extension[1] + 1) * 8;
        }
    } else {
        return 0;
    }
    if (next != protocol || (ipv4 && local[0] >= 224) || (!ipv4 && local[0] == 0xff)) {
        return 0;
    }
    __u8 transport[8];
    if (bpf_skb_load_bytes(skb, offset, transport, sizeof transport) != 0) {
        return -1;
    }
    if (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) {
        if (transport[0] != (protocol == IPPROTO_ICMP ? ICMP_ECHOREPLY : ICMPV6_ECHO_REPLY)) {
            return 0;
        }
        *flow =
            flow_key_of((__u16)protocol, local, remote, ipv4, (__u16)(transport[4] << 8 | transport[5]), 0);
    } else {
        *flow = flow_key_of((__u16)protocol, local, remote, ipv4, (__u16)(transport[2] << 8 | transport[3]),
                            (__u16)(transport[0] << 8 | transport[1]));
    }
    return 1;
}

SEC("cgroup_skb/ingress")
int delivery_gate(struct __sk_buff* skb) {
    struct bpf_sock* sk = skb->sk;
    if (!sk) {
        return 1;
    }
    sk = bpf_sk_fullsock(sk);
    if (!sk || (sk->family != AF_INET && sk->family != AF_INET6) || bpf_get_netns_cookie(skb) != hostNetns) {
        return 1;
    }
    __u64 cookie = bpf_get_socket_cookie(skb);
    const __u32 protocol = sk->protocol;
    // A broadcast (to a subnet's broadcast address too) goes to every socket bound to its port.
    const int shared = skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST;
    if (sk->type == SOCK_DGRAM && !shared &&
        (protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE || protocol == IPPROTO_ICMP ||
         protocol == IPPROTO_ICMPV6)) {
        struct rider_notice rider = {notice_rider};
        const int read = arriving_flow(skb, protocol, &rider.flow);
        if (read < 0) {
            return 0;
        }
        const __u64* judged = read ? bpf_map_lookup_elem(&flow_sockets, &rider.flow) : 0;
        if (judged && *judged != cookie) {
            // Another socket's flow (or one that has ended): this socket has not been judged for it.
            const __u32 uid = bpf_get_socket_uid(skb);
            if (*judged != 0 && within_rate(uid)) {
                rider.uid = uid;
                rider.cookie = cookie;
                if (bpf_ringbuf_output(&notices, &rider, sizeof rider, 0) != 0) {
                    note_lost();
                }
            }
            return 0;
        }
    }
    // A socket made before the programs were loaded gets its record as it is first delivered to, with what
    // arrived for it meanwhile.
    struct socket_record* record = bpf_sk_storage_get(&socket_records, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!record) {
        return 0;
    }
    if (take_arrivals(cookie, record)) {
        copy_record(cookie, record, bpf_get_socket_uid(skb));
    }
    if (judged_as_it_stands(record, cookie)) {
        return 1;
    }
    if (record->notified != record->version) {
        struct holders_changed_notice notice = {};
        notice.state = protocol == IPPROTO_TCP ? (__u8)sk->state : 0;
        bpf_sock_flow(sk, &notice.flow);
        tell_changed(record, cookie, &notice);
    }
    return 0;
}

// A UDP datagram of a flow whose socket the host steers to goes to that socket (unless a connected socket of
// its addresses and ports takes it first, which the kernel looks up before this runs).
SEC("sk_lookup")
int steer(struct bpf_sk_lookup* ctx) {
    if (ctx->protocol != IPPROTO_UDP) {
        return SK_PASS;
    }
    const int ipv4 = ctx->family == AF_INET;
    __u32 local[4];
    __u32 remote[4];
    if (ipv4) {
        local[0] = ctx->local_ip4;
        remote[0] = ctx->remote_ip4;
    } else {
#pragma unroll
        for (int word = 0; word < 4; ++word) {
            local[word] = ctx->local_ip6[word];
            remote[word] = ctx->remote_ip6[word];
        }
    }
    struct flow_key flow = flow_key_of(IPPROTO_UDP, (const __u8*)local, (const __u8*)remote, ipv4,
                                       (__u16)ctx->local_port, bpf_ntohs(ctx->remote_port));
    const __u64* judged = bpf_map_lookup_elem(&flow_sockets, &flow);
    if (!judged || *judged == 0) {
        return SK_PASS;
    }
    __u64 cookie = *judged;
    struct bpf_sock* sk = bpf_map_lookup_elem(&steered_sockets, &cookie);
    if (!sk) {
        return SK_PASS;
    }
    bpf_sk_assign(ctx, sk, BPF_SK_LOOKUP_F_NO_REUSEPORT);
    bpf_sk_release(sk);
    return SK_PASS;
}

// Puts the UDP sockets the host asks to steer to in the map the lookup takes them from.
SEC("iter/udp")
int steered(struct bpf_iter__udp* ctx) {
    struct sock* sk = (struct sock*)ctx->udp_sk;
    if (!sk) {
        return 0;
    }
    __u64 cookie = bpf_get_socket_cookie(sk);
    if (bpf_map_lookup_elem(&steering_wanted, &cookie)) {
        bpf_map_update_elem(&steered_sockets, &cookie, sk, BPF_ANY);
        bpf_map_delete_elem(&steering_wanted, &cookie);
    }
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
