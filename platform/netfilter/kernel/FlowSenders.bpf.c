// Records, in the thread that connects or sends, which process it is: for every socket of the host's network
// namespace, the process that last connected it or sent on it through a hook that runs before the packet is
// made, and the processes that sent on it afterwards; and, when a datagram or ping socket closes, its record
// for the packets it sent that still wait for the host. The processes the host has already judged are decided
// here: a blocked one's connect or send fails at once (EPERM), an allowed one's TCP connection is marked so
// that its first packet need not wait for the host, and is handed to the host as it leaves, with its
// addresses, its sender and the sender's token, in a ring buffer the host reads in batches.
//
// A datagram or echo flow the host let go is bound to the socket it judged, under the flow's whole tuple
// (both addresses and ports, as the host keys the flow): every packet of the flow that leaves is checked
// against it, and one from another socket (which took or shares the flow's addresses and ports) goes no
// further, its socket named to the host.
//
// Every datagram and echo request of a flow conntrack has not seen answered is recorded as it leaves, in its
// sender's thread, under the flow's key (a netfilter hook of the host's namespace, ahead of the host's
// rules): the host finds the record of a queued packet's own send from the packet alone.
//
// The programs are attached at the root of the cgroup hierarchy and see every socket of the machine; each
// host loads its own copy, with its own maps, and acts only in its own network namespace. Each user's records
// are bounded apart from every other user's, so that no user's sockets evict another's records.
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "FlowSenderRecord.h"
#include "IpHeaders.bpf.h"
#include "ExecPrograms.bpf.h"
#include "KernelFiles.bpf.h"

#define SOL_SOCKET 1
#define SO_MARK 36
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_ICMPV6 58
#define IPPROTO_UDPLITE 136
#define IPPROTO_MPTCP 262
#define TCP_SYN_SENT 2
#define ICMP_ECHO 8
#define ICMPV6_ECHO_REQUEST 128
#define TCP_TIME_WAIT 6
#define TCP_NEW_SYN_RECV 12
#define NF_ACCEPT 1
#define IP_CT_NEW 2
#define IPS_CONFIRMED 8
#define IFF_LOOPBACK 8

// Only the kernel's own layout of these is read (CO-RE relocates the fields to this kernel's offsets).
struct net {
    unsigned long long net_cookie;
} __attribute__((preserve_access_index));
struct task_struct {
    struct task_struct* group_leader;
    unsigned long long start_boottime;
} __attribute__((preserve_access_index));
typedef struct {
    struct net* net;
} possible_net_t;
typedef struct {
    long long counter;
} atomic64_t;
typedef struct {
    unsigned int val;
} kuid_t;
struct sock_common {
    unsigned short skc_num;
    unsigned short skc_family;
    volatile unsigned char skc_state;
    int skc_bound_dev_if;
    possible_net_t skc_net;
    atomic64_t skc_cookie;
} __attribute__((preserve_access_index));
struct socket {
    struct file* file;
} __attribute__((preserve_access_index));
struct sock {
    struct sock_common __sk_common;
    unsigned short sk_protocol;
    unsigned short sk_type;
    kuid_t sk_uid;
    struct socket* sk_socket;
} __attribute__((preserve_access_index));
struct net_device {
    unsigned int flags;
    int ifindex;
} __attribute__((preserve_access_index));
struct nf_conn {
    unsigned long status;
} __attribute__((preserve_access_index));
struct nf_hook_state {
    struct net_device* out;
} __attribute__((preserve_access_index));
struct sk_buff {
    struct sock* sk;
    unsigned long _nfct;
} __attribute__((preserve_access_index));
struct bpf_nf_ctx {
    const struct nf_hook_state* state;
    struct sk_buff* skb;
} __attribute__((preserve_access_index));

// Reads a netfilter program's packet (weak: on a kernel without them the recorder is not loaded).
extern int bpf_dynptr_from_skb(struct __sk_buff* skb, __u64 flags, struct bpf_dynptr* ptr) __ksym __weak;

// Set by the host before it loads the programs.
const volatile __u64 hostNetns = 0;
const volatile __u32 hostMarkBits = 0; // the field of the mark that is the host's
const volatile __u32 decidedMark = 0;  // its value for a TCP connection decided here
const volatile __u32 loopbackQueued = 0; // the host's rules queue loopback traffic too

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, SENDER_SOCKET_CAPACITY);
    __type(key, __u64); // socket cookie
    __type(value, struct flow_sender_record);
} flow_senders SEC(".maps");

// How many records of `flow_senders` each user has.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u32); // uid
    __type(value, __u64);
} socket_shares SEC(".maps");

// Ping sockets have no socket diagnostics: their records are found by the echo identifier (the socket's
// local "port") as well.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, SENDER_PING_CAPACITY);
    __type(key, struct socket_port);
    __type(value, __u64); // socket cookie
} ping_sockets SEC(".maps");

// The last datagram or ping socket that closed on each local port, with its record.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, SENDER_RELEASED_CAPACITY);
    __type(key, struct socket_port);
    __type(value, struct released_socket);
} released_sockets SEC(".maps");

// Each user's writes to the two maps above, so that none evicts another's entries within their lifetime.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, __u32); // uid
    __type(value, struct write_rate);
} write_rates SEC(".maps");

// The sockets whose next send or closing the host waits for (a socket a flow waits for, or one flows are bound to),
// written by the host, which takes each back when it no longer waits.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, SENDER_AWAITED_CAPACITY);
    __type(key, __u64); // socket cookie
    __type(value, __u8);
} awaited_sends SEC(".maps");

// The datagram and echo flows the host let go, each with the socket it judged (0: the flow has ended, and
// what is still on its way on its connection goes no further), written by the host. A flow's key is its own:
// flows that differ in their local address alone have one entry each.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, SENDER_FLOW_CAPACITY);
    __type(key, struct flow_key);
    __type(value, __u64); // socket cookie
} flow_sockets SEC(".maps");

// The sends of datagram and echo flows whose packets may wait for the host, by the flow's key: taken by the
// host as it reads each packet, and removed by it once stale.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, SENDER_SEND_CAPACITY);
    __type(key, struct flow_key);
    __type(value, struct flow_send);
} flow_sends SEC(".maps");

// How many records of `flow_sends` each user has made (written here), and how many of them the host has taken
// or removed (written by the host alone): a user has the difference.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u32); // uid
    __type(value, __u64);
} sends_made SEC(".maps");
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u32); // uid
    __type(value, __u64);
} sends_taken SEC(".maps");

// Each user's notices of packets from other sockets than their flows', so that none crowds out the records
// the host waits for.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, __u32); // uid
    __type(value, struct write_rate);
} notice_rates SEC(".maps");

// The records handed to the host (record_* of FlowSenderRecord.h).
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, SENDER_RECORD_RING);
} host_records SEC(".maps");

// Records that found the ring buffer full: decided connections among them waited for the host instead.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} lost_records SEC(".maps");

// The host's verdicts, by process instance.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, struct process_key);
    __type(value, struct process_verdict);
} process_verdicts SEC(".maps");

// The current process as the host names it: the program it is judged as is the one it exec'd
// (ExecPrograms.bpf.h). False for a task whose program cannot be told (or without one: a kernel thread).
static __always_inline int current_process(struct flow_sender_process* process) {
    struct task_struct* task = bpf_get_current_task_btf();
    const __u64 ids = bpf_get_current_pid_tgid();
    process->key.tgid = ids >> 32;
    process->tid = (__u32)ids;
    process->uid = (__u32)bpf_get_current_uid_gid();
    process->key.startTime = task->group_leader->start_boottime;
    __u64 inode = 0;
    __u32 device = 0;
    const int known = exec_program_of(task, &inode, &device);
    process->key.exeInode = inode;
    process->key.exeDevice = device;
    return known;
}

static __always_inline __u32 verdict_of(const struct flow_sender_process* process) {
    const struct process_verdict* verdict = bpf_map_lookup_elem(&process_verdicts, &process->key);
    return verdict ? verdict->verdict : 0;
}

static __always_inline void note_lost_record(void) {
    const __u32 first = 0;
    __u64* lost = bpf_map_lookup_elem(&lost_records, &first);
    if (lost) {
        __sync_fetch_and_add(lost, 1);
    }
}

// Tells the host of a socket that has sent or closed; `ping`, of a ping socket newly recorded by its identifier.
static __always_inline void notify(__u64 cookie, struct socket_port ping, __u32 closed) {
    struct socket_notice notice = {};
    notice.kind = record_sent;
    notice.ping = ping;
    notice.closed = closed;
    notice.cookie = cookie;
    if (bpf_ringbuf_output(&host_records, &notice, sizeof notice, 0) != 0) {
        note_lost_record();
    }
}

static __always_inline int same_process(const struct flow_sender_process* a, const struct flow_sender_process* b) {
    return a->key.tgid == b->key.tgid && a->key.startTime == b->key.startTime &&
           a->key.exeInode == b->key.exeInode && a->key.exeDevice == b->key.exeDevice;
}

// The user's count in `counts`, made 0 when there is none yet; null when the map has no room.
static __always_inline __u64* count_of(void* counts, __u32 uid) {
    __u64* count = bpf_map_lookup_elem(counts, &uid);
    if (!count) {
        const __u64 none = 0;
        bpf_map_update_elem(counts, &uid, &none, BPF_NOEXIST);
        count = bpf_map_lookup_elem(counts, &uid);
    }
    return count;
}

// Takes one of the user's records (counted in `shares`, `share` at most); false when the user has them all
// (its sockets then have no record, and their flows are unidentified).
static __always_inline int take_share_of(void* shares, __u32 uid, __u64 share) {
    __u64* count = count_of(shares, uid);
    if (!count || *count >= share) {
        return 0;
    }
    __sync_fetch_and_add(count, 1);
    return 1;
}

static __always_inline void give_back_share_of(void* shares, __u32 uid) {
    __u64* count = bpf_map_lookup_elem(shares, &uid);
    if (count) {
        __sync_fetch_and_add(count, -1);
    }
}

static __always_inline int take_share(__u32 uid) {
    return take_share_of(&socket_shares, uid, SENDER_SOCKET_SHARE);
}

static __always_inline void give_back_share(__u32 uid) {
    give_back_share_of(&socket_shares, uid);
}

// Whether the user may write one more record (of `rates`) this second. Racing writers may count a few over: the
// bound holds to within the number of processors.
static __always_inline int within_rate(void* rates, __u32 uid) {
    const __u64 now = bpf_ktime_get_ns();
    struct write_rate* rate = bpf_map_lookup_elem(rates, &uid);
    if (!rate) {
        struct write_rate first = {now, 1};
        bpf_map_update_elem(rates, &uid, &first, BPF_ANY);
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

// Tells the host that the socket it waits for has sent or closed.
static __always_inline void notify_if_awaited(__u64 cookie, __u32 closed) {
    if (bpf_map_lookup_elem(&awaited_sends, &cookie) && bpf_map_delete_elem(&awaited_sends, &cookie) == 0) {
        notify(cookie, socket_port_of(0, 0), closed);
    }
}

// A new record of a socket, counted against its maker's share; false when there is none (taken meanwhile, or
// the share is used up).
static __always_inline int create_record(__u64 cookie, struct flow_sender_record* record) {
    const __u32 uid = record->sender.uid;
    if (!take_share(uid)) {
        return 0;
    }
    record->counted = uid;
    if (bpf_map_update_elem(&flow_senders, &cookie, record, BPF_NOEXIST) != 0) {
        give_back_share(uid);
        return 0;
    }
    return 1;
}

// A connect or an addressed send, before its packet exists: this process is the socket's sender from now on.
static __always_inline void record_sender(__u64 cookie, const struct flow_sender_process* process, __u32 how) {
    struct flow_sender_record record = {};
    record.sender = *process;
    record.how = how;
    const struct flow_sender_record* existing = bpf_map_lookup_elem(&flow_senders, &cookie);
    if (existing) {
        record.counted = existing->counted;
        record.port = existing->port;
        bpf_map_update_elem(&flow_senders, &cookie, &record, BPF_EXIST);
        return;
    }
    create_record(cookie, &record);
}

// Sets the decided value in the host's field of the socket's mark, or takes it away, keeping every other bit.
// A socket that carries another tool's mark keeps it exactly (its routing rules may match it whole): the
// connection then waits for the host.
static __always_inline void mark_decided(struct bpf_sock_addr* ctx, int decided) {
    if (decidedMark == 0) {
        return;
    }
    int mark = 0;
    if (bpf_getsockopt(ctx, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        return;
    }
    int wanted = mark;
    if (decided && mark == 0) {
        wanted = (int)decidedMark;
    } else if (!decided && ((__u32)mark & hostMarkBits) == decidedMark) {
        wanted = (int)((__u32)mark & ~hostMarkBits);
    }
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

// A known blocked process makes no socket whose sends run no hook that could refuse them beforehand: ping
// sockets, and the protocols whose flows the host cannot attribute (SCTP, DCCP, raw sockets). Every datagram or
// ping socket gets its cookie now, so that its first packet's record names it.
SEC("cgroup/sock_create")
int sock_create(struct bpf_sock* ctx) {
    const __u32 protocol = ctx->protocol;
    if (protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP) {
        return 1;
    }
    if (bpf_get_netns_cookie(ctx) != hostNetns) {
        return 1;
    }
    bpf_get_socket_cookie(ctx);
    if (protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE) {
        return 1;
    }
    struct flow_sender_process process = {};
    const int known = current_process(&process);
    return known && verdict_of(&process) == verdict_deny ? 0 : 1;
}

// Keeps a closing datagram or ping socket's record for the packets it sent that still wait for the host. A
// socket whose user writes too many leaves none, and takes away any its port had.
static __always_inline void keep_released(const struct socket_port* key, __u64 cookie,
                                          const struct flow_sender_record* record) {
    if (!within_rate(&write_rates, record->counted)) {
        bpf_map_delete_elem(&released_sockets, key);
        return;
    }
    struct released_socket value = {};
    value.record = *record;
    value.cookie = cookie;
    value.releasedAt = bpf_ktime_get_ns();
    const struct released_socket* earlier = bpf_map_lookup_elem(&released_sockets, key);
    if (earlier && earlier->cookie != cookie && value.releasedAt - earlier->releasedAt < SENDER_RELEASED_LIFETIME &&
        (earlier->ambiguous || !same_process(&earlier->record.sender, &record->sender))) {
        // Two processes' sockets on one port: which of them sent a packet still waiting cannot be told.
        value.ambiguous = 1;
    }
    bpf_map_update_elem(&released_sockets, key, &value, BPF_ANY);
}

SEC("cgroup/sock_release")
int sock_release(struct bpf_sock* ctx) {
    if (bpf_get_netns_cookie(ctx) != hostNetns) {
        return 1;
    }
    __u64 cookie = bpf_get_socket_cookie(ctx);
    const struct flow_sender_record* record = bpf_map_lookup_elem(&flow_senders, &cookie);
    const __u32 protocol = ctx->protocol;
    // The release hook cannot read the local port: the record has it from the socket's sends. A socket that
    // never sent left no packet waiting.
    if (ctx->type == SOCK_DGRAM && record && record->port != 0) {
        const struct socket_port key = socket_port_of((__u16)protocol, record->port);
        keep_released(&key, cookie, record);
        if (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) {
            const __u64* recorded = bpf_map_lookup_elem(&ping_sockets, &key);
            if (recorded && *recorded == cookie) {
                bpf_map_delete_elem(&ping_sockets, &key);
            }
        }
    }
    if (record) {
        const __u32 counted = record->counted;
        if (bpf_map_delete_elem(&flow_senders, &cookie) == 0) {
            give_back_share(counted);
        }
    }
    notify_if_awaited(cookie, 1);
    return 1;
}

static __always_inline int in_host_netns(const struct sock* sk) {
    return sk->__sk_common.skc_net.net->net_cookie == hostNetns;
}

// After every send of any socket, in the sender's thread: a connected datagram or ping socket's packet has
// left by now (the host holds a first packet until this has run, or the socket has closed), and a process
// other than the recorded sender is noted beside it. A send that failed names its sender too: one the kernel
// stopped as another socket's on a bound flow is judged by it.
SEC("tp_btf/sock_send_length")
int BPF_PROG(sent, struct sock* sk, int length, int flags) {
    if (!in_host_netns(sk)) {
        return 0;
    }
    const unsigned short family = sk->__sk_common.skc_family;
    if (family != AF_INET && family != AF_INET6) {
        return 0;
    }
    struct flow_sender_process process = {};
    current_process(&process);
    __u64 cookie = bpf_get_socket_cookie(sk);
    const __u16 port = sk->__sk_common.skc_num;
    struct flow_sender_record* record = bpf_map_lookup_elem(&flow_senders, &cookie);
    int first = 0;
    if (!record) {
        struct flow_sender_record made = {};
        made.sender = process;
        made.how = sender_sent;
        made.sends = 1;
        made.port = port;
        first = create_record(cookie, &made);
        if (!first) {
            // A socket without a record leaves none when it closes: what an earlier socket on its port left
            // must not stand for its packets.
            const struct socket_port key = socket_port_of(sk->sk_protocol, port);
            bpf_map_delete_elem(&released_sockets, &key);
        }
    } else {
        if (record->port != port) {
            record->port = port;
        }
        if (!same_process(&record->sender, &process) && record->others < 255) {
            if (record->others == 0) {
                record->other = process;
            }
            // Racing writers may lose a count; the host treats any other sender as a second one.
            record->others += 1;
        }
        first = record->sends == 0;
        __sync_fetch_and_add(&record->sends, 1);
    }
    const unsigned short protocol = sk->sk_protocol;
    if (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) {
        const struct socket_port key = socket_port_of(protocol, port);
        const __u64* recorded = bpf_map_lookup_elem(&ping_sockets, &key);
        if (!recorded || *recorded != cookie) {
            if (within_rate(&write_rates, process.uid)) {
                bpf_map_update_elem(&ping_sockets, &key, &cookie, BPF_ANY);
                // The host may wait for this socket by its identifier, without knowing its cookie.
                notify(cookie, key, 0);
            } else {
                bpf_map_delete_elem(&ping_sockets, &key);
            }
        }
    }
    if (first) {
        notify_if_awaited(cookie, 0);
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
    struct flow_sender_record record = {};
    current_process(&record.sender);
    record.how = sender_connected;
    create_record(cookie, &record);
    return 0;
}

// A TCP connection about to send its first packet (its local port is chosen by now). One the kernel decided for
// an allowed process is handed to the host with everything the host files it by; when the ring buffer has no
// room, or the process's verdict has gone since its connect, the decision is taken back and the packet waits
// for the host like any other.
SEC("sockops")
int connection_leaving(struct bpf_sock_ops* ctx) {
    if (ctx->op != BPF_SOCK_OPS_TCP_CONNECT_CB || bpf_get_netns_cookie(ctx) != hostNetns || decidedMark == 0) {
        return 1;
    }
    int mark = 0;
    if (bpf_getsockopt(ctx, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
        ((__u32)mark & hostMarkBits) != decidedMark) {
        return 1;
    }
    __u64 cookie = bpf_get_socket_cookie(ctx);
    const struct flow_sender_record* record = bpf_map_lookup_elem(&flow_senders, &cookie);
    const struct process_verdict* verdict = record ? bpf_map_lookup_elem(&process_verdicts, &record->sender.key) : 0;
    struct decided_connection* connection = 0;
    if (verdict && verdict->verdict == verdict_allow) {
        connection = bpf_ringbuf_reserve(&host_records, sizeof(struct decided_connection), 0);
    }
    if (!connection) {
        int undecided = (int)((__u32)mark & ~hostMarkBits);
        bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &undecided, sizeof undecided);
        if (verdict) {
            note_lost_record();
        }
        return 1;
    }
    connection->kind = record_connection;
    connection->family = (__u16)ctx->family;
    connection->protocol = IPPROTO_TCP;
    connection->cookie = cookie;
    connection->sender = record->sender;
    __builtin_memcpy(connection->token, verdict->token, sizeof connection->token);
    __builtin_memset(connection->local, 0, sizeof connection->local);
    __builtin_memset(connection->remote, 0, sizeof connection->remote);
    if (ctx->family == AF_INET) {
        __u32 local = ctx->local_ip4;
        __u32 remote = ctx->remote_ip4;
        __builtin_memcpy(connection->local, &local, 4);
        __builtin_memcpy(connection->remote, &remote, 4);
    } else {
        // Word by word: the context allows no wider read, which the compiler would otherwise make of two.
        __u32 local[4];
        __u32 remote[4];
#pragma unroll
        for (int word = 0; word < 4; ++word) {
            local[word] = *(volatile __u32*)&ctx->local_ip6[word];
            remote[word] = *(volatile __u32*)&ctx->remote_ip6[word];
        }
        __builtin_memcpy(connection->local, local, 16);
        __builtin_memcpy(connection->remote, remote, 16);
    }
    connection->localPort = (__u16)ctx->local_port;
    connection->remotePort = (__u16)bpf_ntohl(ctx->remote_port); // the port in network order, in the top half
    connection->unused = 0;
    bpf_ringbuf_submit(connection, 0);
    return 1;
}

enum {
    packet_unreadable = -1, // its headers cannot be read: it does not leave
    packet_other = 0,       // no flow the host binds (an IPsec packet, an echo reply)
    packet_flow_read = 1,
};

// A packet as a program reads it: a socket buffer (cgroup programs), or a dynamic pointer to one (netfilter
// programs, which may not read a socket buffer directly). Always one of them, known where the reader is made,
// so that each program keeps the one call its kind may make.
struct packet_reader {
    struct __sk_buff* skb;
    struct bpf_dynptr* packet;
};

static __always_inline long read_packet(const struct packet_reader* reader, __u32 offset, void* to,
                                        __u32 size) {
    if (reader->packet) {
        return bpf_dynptr_read(to, size, reader->packet, offset, 0);
    }
    return bpf_skb_load_bytes(reader->skb, offset, to, size);
}

// The flow of a datagram or echo request as it leaves, from its IP and transport headers: its binding key.
static __always_inline int packet_flow(const struct packet_reader* reader, __u32 protocol,
                                       struct other_socket_notice* seen) {
    __u8 version = 0;
    if (read_packet(reader, 0, &version, 1) != 0) {
        return packet_unreadable;
    }
    __u32 offset = 0;
    __u8 next = 0;
    __u8 local[16] = {};
    __u8 remote[16] = {};
    if (version >> 4 == 4) {
        struct iphdr ip;
        if (read_packet(reader, 0, &ip, sizeof ip) != 0) {
            return packet_unreadable;
        }
        next = ip.protocol;
        offset = (__u32)ip.ihl * 4;
        seen->ipv4 = 1;
        __builtin_memcpy(local, &ip.saddr, 4);
        __builtin_memcpy(remote, &ip.daddr, 4);
    } else if (version >> 4 == 6) {
        struct ipv6hdr ip;
        if (read_packet(reader, 0, &ip, sizeof ip) != 0) {
            return packet_unreadable;
        }
        next = ip.nexthdr;
        offset = sizeof ip;
        __builtin_memcpy(local, ip.saddr, 16);
        __builtin_memcpy(remote, ip.daddr, 16);
        // Extension headers a program may add (a routing header needs no privilege); a bounded number.
#pragma unroll
        for (int hops = 0; hops < 8; ++hops) {
            if (next != 0 && next != 43 && next != 60) {
                break;
            }
            __u8 extension[2];
            if (read_packet(reader, offset, extension, sizeof extension) != 0) {
                return packet_unreadable;
            }
            next = extension[0];
            offset += ((__u32)extension[1] + 1) * 8;
        }
        if (next == 0 || next == 43 || next == 60) {
            return packet_unreadable;
        }
    } else {
        return packet_other;
    }
    if (next != protocol) {
        return packet_other;
    }
    __u8 transport[8];
    if (read_packet(reader, offset, transport, sizeof transport) != 0) {
        return packet_unreadable;
    }
    const __u16 source = (__u16)(transport[0] << 8 | transport[1]);
    const __u16 destination = (__u16)(transport[2] << 8 | transport[3]);
    if (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) {
        if (transport[0] != (protocol == IPPROTO_ICMP ? ICMP_ECHO : ICMPV6_ECHO_REQUEST)) {
            return packet_other;
        }
        // An echo's identifier stands for its local port.
        seen->flow = flow_key_of((__u16)protocol, local, remote, seen->ipv4,
                                 (__u16)(transport[4] << 8 | transport[5]), 0);
    } else {
        seen->flow = flow_key_of((__u16)protocol, local, remote, seen->ipv4, source, destination);
    }
    return packet_flow_read;
}

// The last word on every datagram and echo request of a program's socket as it leaves (after the host's rules,
// and after the host's verdict on a packet that waited for it): a packet of a flow the host judged for another
// socket goes no further (its sender gets EPERM) unless its process is one the host let go, and the host hears
// which socket sent it, a few thousand times a second at most per user.
SEC("cgroup_skb/egress")
int flow_gate(struct __sk_buff* skb) {
    struct bpf_sock* sk = skb->sk;
    if (!sk) {
        return 1;
    }
    sk = bpf_sk_fullsock(sk);
    if (!sk || sk->type != SOCK_DGRAM) {
        return 1;
    }
    const __u32 protocol = sk->protocol;
    if (protocol != IPPROTO_UDP && protocol != IPPROTO_UDPLITE && protocol != IPPROTO_ICMP &&
        protocol != IPPROTO_ICMPV6) {
        return 1;
    }
    if (bpf_get_netns_cookie(skb) != hostNetns) {
        return 1;
    }
    struct other_socket_notice seen = {};
    const struct packet_reader reader = {skb, 0};
    const int read = packet_flow(&reader, protocol, &seen);
    if (read != packet_flow_read) {
        return read == packet_other;
    }
    const __u64* judged = bpf_map_lookup_elem(&flow_sockets, &seen.flow);
    if (!judged) {
        return 1;
    }
    const __u64 cookie = bpf_get_socket_cookie(skb);
    if (*judged == cookie) {
        return 1;
    }
    if (*judged == 0) {
        return 0; // an ended flow's packets still on their way
    }
    // Another socket. A packet leaves here in its sender's thread (one that waited for the host leaves in the
    // host's, once bound): a process the host let go in the kernel sends as it may anyway (a new socket of its own
    // that took the port of one that closed moments ago), and the host files the flow anew; any other's goes no
    // further until the host has judged it.
    struct flow_sender_process process = {};
    const int allowed = current_process(&process) && verdict_of(&process) == verdict_allow;
    const __u32 uid = bpf_get_socket_uid(skb);
    if (within_rate(&notice_rates, uid)) {
        seen.kind = record_other_socket;
        seen.cookie = cookie;
        seen.uid = uid;
        if (bpf_ringbuf_output(&host_records, &seen, sizeof seen, 0) != 0) {
            note_lost_record();
        }
    }
    return allowed;
}

// A user's count of its records of sends: made here, less those the host took or removed.
static __always_inline int take_send_share(__u32 uid) {
    __u64* made = count_of(&sends_made, uid);
    const __u64* taken = bpf_map_lookup_elem(&sends_taken, &uid);
    if (!made || *made - (taken ? *taken : 0) >= SENDER_SEND_SHARE) {
        return 0;
    }
    __sync_fetch_and_add(made, 1);
    return 1;
}

// Records a packet's send under its flow's key: the first packet's sender and socket, and how many packets
// another process or socket sent since (then who sent which cannot be told).
static __always_inline void record_send(const struct flow_key* key, __u64 cookie,
                                        const struct flow_sender_process* process, __u32 interface,
                                        __u32 boundInterface) {
    const __u64 now = bpf_ktime_get_ns();
    struct flow_send* existing = bpf_map_lookup_elem(&flow_sends, key);
    if (existing && now - existing->madeAt < SENDER_SEND_LIFETIME) {
        if ((existing->cookie != cookie || !same_process(&existing->sender, process)) &&
            existing->others < 255) {
            // Racing writers may lose a count; the host treats any as another sender.
            existing->others += 1;
        }
        return;
    }
    struct flow_send made = {};
    made.sender = *process;
    made.cookie = cookie;
    made.madeAt = now;
    made.interface = interface;
    made.boundInterface = boundInterface;
    if (existing) {
        // One whose packet never came to the host: taken over, still counted against its maker's share until
        // the host removes it.
        made.counted = existing->counted;
        bpf_map_update_elem(&flow_sends, key, &made, BPF_EXIST);
        return;
    }
    made.counted = process->uid;
    if (!take_send_share(made.counted)) {
        return;
    }
    if (bpf_map_update_elem(&flow_sends, key, &made, BPF_NOEXIST) != 0) {
        __u64* count = bpf_map_lookup_elem(&sends_made, &made.counted);
        if (count) {
            __sync_fetch_and_add(count, -1);
        }
    }
}

// Every locally made packet of the host's namespace, in the thread that sends it, ahead of the host's rules:
// a program's datagram or echo request that the rules send to the flow queue (its connection is not confirmed
// yet; loopback traffic only where they queue it) is recorded, unless its flow is bound to this very socket.
// Lets every packet go.
SEC("netfilter")
int send_recorder(struct bpf_nf_ctx* ctx) {
    struct sk_buff* skb = ctx->skb;
    struct sock* sk = skb->sk;
    const unsigned long conntrack = skb->_nfct;
    if (!sk || (conntrack & 7) != IP_CT_NEW || (conntrack & ~7UL) == 0) {
        return NF_ACCEPT;
    }
    const struct net_device* out = ctx->state->out;
    if (!out || (!loopbackQueued && (out->flags & IFF_LOOPBACK))) {
        return NF_ACCEPT;
    }
    // The connection entry is the packet's (its low bits are the packet's relation to it).
    unsigned long status = 0;
    if (bpf_probe_read_kernel(&status, sizeof status,
                              (const char*)(conntrack & ~7UL) +
                                  bpf_core_field_offset(struct nf_conn, status)) != 0 ||
        (status & IPS_CONFIRMED)) {
        return NF_ACCEPT;
    }
    // A connection's request or what is left of it is no full socket; neither is of a datagram protocol.
    const unsigned char state = sk->__sk_common.skc_state;
    if (state == TCP_TIME_WAIT || state == TCP_NEW_SYN_RECV || sk->sk_type != SOCK_DGRAM) {
        return NF_ACCEPT;
    }
    const __u32 protocol = sk->sk_protocol;
    if (protocol != IPPROTO_UDP && protocol != IPPROTO_UDPLITE && protocol != IPPROTO_ICMP &&
        protocol != IPPROTO_ICMPV6) {
        return NF_ACCEPT;
    }
    // The kernel's own sockets (tunnels) belong to no program: their packets pass the host's rules.
    const struct socket* socket = sk->sk_socket;
    const __u64 cookie = sk->__sk_common.skc_cookie.counter;
    if (!socket || !socket->file || cookie == 0) {
        return NF_ACCEPT;
    }
    struct bpf_dynptr packet;
    if (bpf_dynptr_from_skb((struct __sk_buff*)skb, 0, &packet) != 0) {
        return NF_ACCEPT;
    }
    const struct packet_reader reader = {0, &packet};
    struct other_socket_notice seen = {};
    if (packet_flow(&reader, protocol, &seen) != packet_flow_read) {
        return NF_ACCEPT;
    }
    const __u64* bound = bpf_map_lookup_elem(&flow_sockets, &seen.flow);
    if (bound && *bound == cookie) {
        return NF_ACCEPT;
    }
    struct flow_sender_process process = {};
    if (!current_process(&process)) {
        return NF_ACCEPT;
    }
    record_send(&seen.flow, cookie, &process, out->ifindex, sk->__sk_common.skc_bound_dev_if);
    return NF_ACCEPT;
}

char LICENSE[] SEC("license") = "GPL";
