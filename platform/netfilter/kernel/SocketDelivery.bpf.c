// Lets what arrives reach a program's socket only as the host judged it: the last word on every datagram and
// connection request delivered to a socket of the host's network namespace (a cgroup ingress program, which
// runs as the kernel hands the packet to the socket). A datagram of a flow the host judged for another socket
// goes no further (the socket that took the flow's addresses and ports, or connected to its peer, after the
// flow's own), and nothing is delivered to a socket the host cleared while a change to its holders has come
// since.
//
// A change to a cleared socket's holders is marked as it happens, in the thread that makes it: a process that
// comes to hold the socket (takes a copy with pidfd_getfd, receives it with SCM_RIGHTS, execs another program
// holding it, or through an io_uring ring: the ring's registered files as it takes the ring, or as files are
// registered in it), and any process that reads it running a program the clearance does not name. The host
// hears of each such socket once until it clears it again, and of a datagram stopped on its way to another
// socket than its flow's.
//
// The host may steer a flow's datagrams to the flow's own socket where the kernel lets a lookup be chosen (an
// sk_lookup program, which runs before the lookup of unconnected sockets): it asks for the socket, and an
// iterator over the namespace's UDP sockets puts it in a map of sockets by cookie.
#include "IpHeaders.bpf.h"
#include "SocketDeliveryRecord.h"
#include "ExecPrograms.bpf.h"
#include "SocketHolds.bpf.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <linux/bpf.h>

#define SOCK_DGRAM 2
#define IPPROTO_ICMP 1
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
// x86-64's numbers of the system calls that hand a process descriptors of another's files.
#define NR_RECVMSG 47
#define NR_RECVMMSG 299
#define NR_IO_URING_REGISTER 427
#define NR_PIDFD_GETFD 438
// io_uring_register's operations that put files in a ring's table.
#define IORING_REGISTER_FILES 2
#define IORING_REGISTER_FILES_UPDATE 6
#define IORING_REGISTER_FILES2 13
#define IORING_REGISTER_FILES_UPDATE2 14

// Only the kernel's own layout of these is read (CO-RE relocates the fields to this kernel's offsets).
struct fdtable {
    unsigned int max_fds;
    struct file** fd;
} __attribute__((preserve_access_index));
struct files_struct {
    struct fdtable* fdt;
} __attribute__((preserve_access_index));
struct task_struct {
    int tgid;
    struct files_struct* files;
} __attribute__((preserve_access_index));
struct pt_regs {
    unsigned long di;
    unsigned long si;
    unsigned long orig_ax;
} __attribute__((preserve_access_index));
// As a process hands them to recvmsg and recvmmsg.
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
struct udp_sock;
struct seq_file;
struct bpf_iter_meta {
    struct seq_file* seq;
} __attribute__((preserve_access_index));
struct bpf_iter__udp {
    struct bpf_iter_meta* meta;
    struct udp_sock* udp_sk;
} __attribute__((preserve_access_index));

// Set by the host before it loads the programs.
const volatile __u64 hostNetns = 0;
// The number of the last change marked; the host reads it before a census, and clears what it judged by the
// census under it.
__u64 changeNumber = 0;
// The number of the last change the map of changes had no room for: every socket's holders may have changed
// then.
__u64 lostChange = 0;

// The host's clearances, by socket cookie.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, DELIVERY_CLEARANCE_CAPACITY);
    __type(key, __u64);
    __type(value, struct socket_clearance);
} clearances SEC(".maps");

// The last change to each open socket's holders (of those whose flows the host judges), cleared or not: a
// socket that another process came to hold before the host cleared it is judged by a census taken after.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, DELIVERY_CLEARANCE_CAPACITY);
    __type(key, __u64);
    __type(value, struct holder_change);
} holder_changes SEC(".maps");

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

// The process that has come to hold files, and the program it runs.
struct hold_walker {
    __u32 tgid;
    struct program_identity program; // {0, 0}: none (every cleared socket found counts as changed)
};

static __always_inline void note_lost(void) {
    __sync_fetch_and_add(&lostNotices, 1);
}

static __always_inline int names(const struct socket_clearance* clearance,
                                 const struct program_identity* program) {
    if (program->inode == 0 || clearance->programs > CLEARANCE_PROGRAMS) {
        return 0;
    }
#pragma unroll
    for (int index = 0; index < CLEARANCE_PROGRAMS; ++index) {
        if (index < clearance->programs && clearance->program[index].inode == program->inode &&
            clearance->program[index].device == program->device) {
            return 1;
        }
    }
    return 0;
}

// A new holder of a socket, marked; of a cleared socket whose clearance does not name it, its deliveries wait
// for the host, which hears of it once until it clears the socket again.
static __always_inline void holder_came(__u64 cookie, const struct hold_walker* walker) {
    const struct socket_clearance* clearance = bpf_map_lookup_elem(&clearances, &cookie);
    if (clearance && names(clearance, &walker->program)) {
        return;
    }
    const struct holder_change* earlier = bpf_map_lookup_elem(&holder_changes, &cookie);
    const int waiting = clearance && earlier && earlier->number > clearance->epoch;
    struct holder_change change = {__sync_fetch_and_add(&changeNumber, 1) + 1};
    if (bpf_map_update_elem(&holder_changes, &cookie, &change, BPF_ANY) != 0) {
        lostChange = change.number;
    }
    if (!clearance || waiting) {
        return;
    }
    struct holders_changed_notice notice = {notice_holders_changed, walker->tgid, cookie};
    if (bpf_ringbuf_output(&notices, &notice, sizeof notice, 0) != 0) {
        note_lost();
    }
}

static void held_socket(struct hold_walker* walker, struct file* file, struct sock* sk) {
    if (judged_socket(sk, hostNetns)) {
        holder_came(BPF_CORE_READ(sk, __sk_common.skc_cookie.counter), walker);
    }
}

static void hold_unreadable(struct hold_walker* walker) {
    struct unchecked_notice notice = {notice_unchecked, walker->tgid};
    if (bpf_ringbuf_output(&notices, &notice, sizeof notice, 0) != 0) {
        note_lost();
    }
}

// The process and the program it exec'd ({0, 0} when that cannot be told).
static __always_inline void start_walker(struct hold_walker* walker, struct task_struct* task) {
    walker->tgid = (__u32)task->tgid;
    __u64 inode = 0;
    __u32 device = 0;
    exec_program_of(task, &inode, &device);
    walker->program.inode = inode;
    walker->program.device = device;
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
// it.
struct received {
    struct hold_walker* walker;
    struct task_struct* task;
    char* control;
    unsigned long length;
    unsigned long offset;
    int fds[DELIVERY_RECEIVED_FDS];
};

static long check_received_fd(__u32 index, struct received* received) {
    came_to_hold(received->walker,
                 descriptor_file(received->task, received->fds[index & (DELIVERY_RECEIVED_FDS - 1)]));
    return 0;
}

static long check_control_message(__u32 index, struct received* received) {
    if (received->offset + sizeof(struct user_cmsghdr) > received->length) {
        return 1;
    }
    struct user_cmsghdr header = {};
    if (bpf_probe_read_user(&header, sizeof header, received->control + received->offset) != 0 ||
        header.cmsg_len < sizeof header) {
        return 1;
    }
    if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS) {
        unsigned long count = (header.cmsg_len - sizeof header) / sizeof(int);
        if (count > DELIVERY_RECEIVED_FDS) {
            hold_unreadable(received->walker);
            count = DELIVERY_RECEIVED_FDS;
        }
        if (bpf_probe_read_user(received->fds, count * sizeof(int) & (sizeof received->fds - 1),
                                received->control + received->offset + sizeof header) == 0) {
            bpf_loop((__u32)count, check_received_fd, received, 0);
        }
    }
    received->offset += (header.cmsg_len + sizeof(unsigned long) - 1) & ~(sizeof(unsigned long) - 1);
    return 0;
}

static __always_inline void check_message(struct received* received, const struct user_msghdr* message) {
    struct user_msghdr header = {};
    if (bpf_probe_read_user(&header, sizeof header, message) != 0 || !header.msg_control) {
        return;
    }
    received->control = header.msg_control;
    received->length = header.msg_controllen; // as the kernel set it: what it wrote
    received->offset = 0;
    bpf_loop(4, check_control_message, received, 0);
}

struct received_messages {
    struct received* received;
    const struct user_mmsghdr* vector;
};

static long check_one_message(__u32 index, struct received_messages* messages) {
    check_message(messages->received, &messages->vector[index].msg_hdr);
    return 0;
}

// After every system call that ends in the host's interest (a check of the call's number first, in every
// thread of the machine): the descriptors it handed the process.
SEC("tp_btf/sys_exit")
int BPF_PROG(descriptors_taken, struct pt_regs* regs, long result) {
    if (result < 0) {
        return 0;
    }
    const unsigned long call = regs->orig_ax;
    if (call != NR_PIDFD_GETFD && call != NR_RECVMSG && call != NR_RECVMMSG && call != NR_IO_URING_REGISTER) {
        return 0;
    }
    struct task_struct* task = bpf_get_current_task_btf();
    struct hold_walker walker = {};
    start_walker(&walker, task);
    if (call == NR_PIDFD_GETFD) {
        came_to_hold(&walker, descriptor_file(task, result));
        return 0;
    }
    if (call == NR_IO_URING_REGISTER) {
        const unsigned long operation = regs->si;
        if (operation != IORING_REGISTER_FILES && operation != IORING_REGISTER_FILES_UPDATE &&
            operation != IORING_REGISTER_FILES2 && operation != IORING_REGISTER_FILES_UPDATE2) {
            return 0;
        }
        // Whoever else holds the ring may now use what was registered: each cleared socket in it is judged
        // again.
        struct hold_walker anyone = {walker.tgid};
        struct file* ring = descriptor_file(task, (long)regs->di);
        if (ring && is_ring(ring)) {
            walk_ring(&anyone, ring);
        }
        return 0;
    }
    struct received received = {&walker, task};
    if (call == NR_RECVMSG) {
        check_message(&received, (const struct user_msghdr*)regs->si);
        return 0;
    }
    struct received_messages messages = {&received, (const struct user_mmsghdr*)regs->si};
    __u32 count = (__u32)result;
    if (count > DELIVERY_RECEIVED_MESSAGES) {
        hold_unreadable(&walker);
        count = DELIVERY_RECEIVED_MESSAGES;
    }
    bpf_loop(count, check_one_message, &messages, 0);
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
    start_walker(&walker, task);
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

// Every read of a cleared socket (recv, read, recvmmsg, splice, io_uring's): a reader whose program the
// clearance does not name changes its holders.
SEC("tp_btf/sock_recv_length")
int BPF_PROG(socket_read, struct sock* sk, int length, int flags) {
    if (sk->__sk_common.skc_family != AF_INET && sk->__sk_common.skc_family != AF_INET6) {
        return 0;
    }
    __u64 cookie = bpf_get_socket_cookie(sk);
    if (!bpf_map_lookup_elem(&clearances, &cookie)) {
        return 0;
    }
    struct hold_walker walker = {};
    start_walker(&walker, bpf_get_current_task_btf());
    holder_came(cookie, &walker);
    return 0;
}

// A closed socket's entries go with it.
SEC("cgroup/sock_release")
int socket_closed(struct bpf_sock* ctx) {
    if (bpf_get_netns_cookie(ctx) != hostNetns) {
        return 1;
    }
    __u64 cookie = bpf_get_socket_cookie(ctx);
    bpf_map_delete_elem(&holder_changes, &cookie);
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
    const struct socket_clearance* clearance = bpf_map_lookup_elem(&clearances, &cookie);
    if (!clearance) {
        return 1;
    }
    const struct holder_change* change = bpf_map_lookup_elem(&holder_changes, &cookie);
    return !change || change->number <= clearance->epoch;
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
