// Records which process creates each socket, by the socket's cookie, as the socket is made. Attached to the
// root of the cgroup v2 hierarchy, it sees every socket of the machine; it never refuses one.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 131072);
    __type(key, __u64);   // socket cookie
    __type(value, __u32); // pid (thread-group id) of the creator
} socket_creators SEC(".maps");

SEC("cgroup/sock_create")
int record_creator(struct bpf_sock* sk) {
    __u64 cookie = bpf_get_socket_cookie(sk);
    __u32 pid = bpf_get_current_pid_tgid() >> 32;
    bpf_map_update_elem(&socket_creators, &cookie, &pid, BPF_ANY);
    return 1;
}

char LICENSE[] SEC("license") = "GPL";
