// Records, in the thread that connects or sends, which process it is: for every socket of the host's network
// namespace, the process that last connected it or sent on it through a hook that runs before the packet is
// made, and the processes that sent on it afterwards. The processes the host has already judged are decided
// here: a blocked one's connect or send fails at once (EPERM), an allowed one's TCP connection is marked so
// that its first packet need not wait for the host.
//
// The programs are attached at the root of the cgroup hierarchy and see every socket of the machine; each
// host loads its own copy, with its own maps, and acts only in its own network namespace.
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "FlowSenderRecord.h"

#define SOL_SOCKET 1
#define SO_MARK 36
#define SOCK_STREAM 1
#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_ICMP 1
#define IPPROTO_ICMPV6 58
#define TCP_SYN_SENT 2

// Only the kernel's own layout of these is read (CO-RE relocates the fields to this kernel's offsets).
struct super_block {
    unsigned int s_dev;
} __attribute__((preserve_access_index));
struct inode {
    unsigned long i_ino;
    struct super_block* i_sb;
} __attribute__((preserve_access_index));
struct file {
    struct inode* f_inode;
} __attribute__((preserve_access_index));
struct mm_struct {
    struct file* exe_file;
} __attribute__((preserve_access_index));
struct task_struct {
    struct mm_struct* mm;
    struct task_struct* group_leader;
    unsigned long long start_boottime;
} __attribute__((preserve_access_index));
struct net {
    unsigned long long net_cookie;
} __attribute__((preserve_access_index));
typedef struct {
    struct net* net;
} possible_net_t;
struct sock_common {
    unsigned short skc_num;
    unsigned short skc_family;
    possible_net_t skc_net;
} __attribute__((preserve_access_index));
struct sock {
    struct sock_common __sk_common;
    unsigned short sk_protocol;
    unsigned short sk_type;
} __attribute__((preserve_access_index));

// Set by the host before it loads the programs.
const volatile __u64 hostNetns = 0;
const volatile __u32 decidedMark = 0; // the socket-mark bit of a TCP connection decided here

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 262144);
    __type(key, __u64); // socket cookie
    __type(value, struct flow_sender_record);
} flow_senders SEC(".maps");

// Ping sockets have no socket diagnostics: their records are found by the echo identifier (the socket's
// local "port") as well.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, struct ping_key);
    __type(value, __u64); // socket cookie
} ping_sockets SEC(".maps");

// The host's verdicts, by process instance.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, struct process_key);
    __type(value, __u32); // verdict_allow or verdict_deny
} process_verdicts SEC(".maps");

// The current process as the host names it. False for a task without an executable (a kernel thread).
static __always_inline int current_process(struct flow_sender_process* process) {
    struct task_struct* task = bpf_get_current_task_btf();
    const __u64 ids = bpf_get_current_pid_tgid();
    process->key.tgid = ids >> 32;
    process->tid = (__u32)ids;
    process->uid = (__u32)bpf_get_current_uid_gid();
    process->key.startTime = task->group_leader->start_boottime;
    struct mm_struct* mm = task->mm;
    if (!mm) {
        return 0;
    }
    struct file* exe = mm->exe_file;
    if (!exe) {
        return 0;
    }
    process->key.exeInode = exe->f_inode->i_ino;
    process->key.exeDevice = exe->f_inode->i_sb->s_dev;
    return 1;
}

static __always_inline __u32 verdict_of(const struct flow_sender_process* process) {
    const __u32* verdict = bpf_map_lookup_elem(&process_verdicts, &process->key);
    return verdict ? *verdict : 0;
}

static __always_inline int same_process(const struct flow_sender_process* a, const struct flow_sender_process* b) {
    return a->key.tgid == b->key.tgid && a->key.startTime == b->key.startTime &&
           a->key.exeInode == b->key.exeInode && a->key.exeDevice == b->key.exeDevice;
}

// A connect or an addressed send, before its packet exists: this process is the socket's sender from now on.
static __always_inline void record_sender(__u64 cookie, const struct flow_sender_process* process, __u32 how) {
    struct flow_sender_record record = {};
    record.sender = *process;
    record.how = how;
    bpf_map_update_elem(&flow_senders, &cookie, &record, BPF_ANY);
}

// Sets or clears the decided bit of the socket's mark, keeping every other bit.
static __always_inline void mark_decided(struct bpf_sock_addr* ctx, int decided) {
    if (decidedMark == 0) {
        return;
    }
    int mark = 0;
    if (bpf_getsockopt(ctx, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        return;
    }
    const int wanted = decided ? (mark | (int)decidedMark) : (mark & ~(int)decidedMark);
    if (wanted != mark) {
        bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, (void*)&wanted, sizeof wanted);
    }
}

static __always_inline int on_connect(struct bpf_sock_addr* ctx) {
    if (bpf_get_netns_cookie(ctx) != hostNetns) {
        return 1;
    }
    struct flow_sender_process process = {};
    const int known = current_process(&process);
    record_sender(bpf_get_socket_cookie(ctx), &process, sender_connected);
    const __u32 verdict = known ? verdict_of(&process) : 0;
    if (verdict == verdict_deny) {
        return 0;
    }
    // A TCP connection's first packet leaves in this call, from this process; a connected datagram socket
    // sends later, perhaps from another process, so its first packet always goes to the host.
    mark_decided(ctx, verdict == verdict_allow && ctx->type == SOCK_STREAM);
    return 1;
}

static __always_inline int on_sendmsg(struct bpf_sock_addr* ctx) {
    if (bpf_get_netns_cookie(ctx) != hostNetns) {
        return 1;
    }
    struct flow_sender_process process = {};
    const int known = current_process(&process);
    record_sender(bpf_get_socket_cookie(ctx), &process, sender_addressed);
    return known && verdict_of(&process) == verdict_deny ? 0 : 1;
}

SEC("cgroup/connect4")
int connect4(struct bpf_sock_addr* ctx) {
    return on_connect(ctx);
}

SEC("cgroup/connect6")
int connect6(struct bpf_sock_addr* ctx) {
    return on_connect(ctx);
}

SEC("cgroup/sendmsg4")
int sendmsg4(struct bpf_sock_addr* ctx) {
    return on_sendmsg(ctx);
}

SEC("cgroup/sendmsg6")
int sendmsg6(struct bpf_sock_addr* ctx) {
    return on_sendmsg(ctx);
}

// A known blocked process makes no ping socket: its sends run no hook that could refuse them beforehand.
SEC("cgroup/sock_create")
int sock_create(struct bpf_sock* ctx) {
    if (ctx->protocol != IPPROTO_ICMP && ctx->protocol != IPPROTO_ICMPV6) {
        return 1;
    }
    if (bpf_get_netns_cookie(ctx) != hostNetns) {
        return 1;
    }
    struct flow_sender_process process = {};
    return current_process(&process) && verdict_of(&process) == verdict_deny ? 0 : 1;
}

SEC("cgroup/sock_release")
int sock_release(struct bpf_sock* ctx) {
    if (bpf_get_netns_cookie(ctx) == hostNetns) {
        const __u64 cookie = bpf_get_socket_cookie(ctx);
        bpf_map_delete_elem(&flow_senders, &cookie);
    }
    return 1;
}

static __always_inline int in_host_netns(const struct sock* sk) {
    return sk->__sk_common.skc_net.net->net_cookie == hostNetns;
}

// After every send of any socket, in the sender's thread: a connected datagram or ping socket's packet has
// left by now (the host holds a first packet until this has run), and a process other than the recorded
// sender is noted beside it.
SEC("tp_btf/sock_send_length")
int BPF_PROG(sent, struct sock* sk, int length, int flags) {
    if (length < 0 || !in_host_netns(sk)) {
        return 0;
    }
    struct flow_sender_process process = {};
    current_process(&process);
    __u64 cookie = bpf_get_socket_cookie(sk);
    struct flow_sender_record* record = bpf_map_lookup_elem(&flow_senders, &cookie);
    if (!record) {
        struct flow_sender_record first = {};
        first.sender = process;
        first.how = sender_sent;
        first.sends = 1;
        bpf_map_update_elem(&flow_senders, &cookie, &first, BPF_NOEXIST);
    } else {
        if (!same_process(&record->sender, &process) && record->others < 255) {
            if (record->others == 0) {
                record->other = process;
            }
            // Racing writers may lose a count; the host treats any other sender as a second one.
            record->others += 1;
        }
        __sync_fetch_and_add(&record->sends, 1);
    }
    const unsigned short protocol = sk->sk_protocol;
    if (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) {
        struct ping_key key = {};
        key.family = sk->__sk_common.skc_family;
        key.protocol = protocol;
        key.identifier = sk->__sk_common.skc_num;
        bpf_map_update_elem(&ping_sockets, &key, &cookie, BPF_ANY);
    }
    return 0;
}

// A TCP socket of a protocol that makes its own subflows (MPTCP) enters SYN_SENT in the connecting thread:
// the subflow is recorded as its connector's.
SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(state, struct sock* sk, int oldState, int newState) {
    if (newState != TCP_SYN_SENT || !in_host_netns(sk)) {
        return 0;
    }
    __u64 cookie = bpf_get_socket_cookie(sk);
    if (bpf_map_lookup_elem(&flow_senders, &cookie)) {
        return 0;
    }
    struct flow_sender_process process = {};
    current_process(&process);
    record_sender(cookie, &process, sender_connected);
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
