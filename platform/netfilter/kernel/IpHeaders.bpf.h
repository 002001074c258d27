// The IPv4 and IPv6 headers as they stand at the start of a packet, for the BPF programs that read a packet's
// addresses and next protocol (a packet's bytes: no CO-RE).
#pragma once

#include <linux/types.h>

struct iphdr {
    __u8 ihl : 4, version : 4;
    __u8 tos;
    __u16 tot_len;
    __u16 id;
    __u16 frag_off;
    __u8 ttl;
    __u8 protocol;
    __u16 check;
    __u32 saddr;
    __u32 daddr;
};
struct ipv6hdr {
    __u8 priority : 4, version : 4;
    __u8 flow_lbl[3];
    __u16 payload_len;
    __u8 nexthdr;
    __u8 hop_limit;
    __u8 saddr[16];
    __u8 daddr[16];
};
