#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The attack search's sequences: what an allowed and a blocked program (P0, P1, and the processes they fork
// as P2, P3, ...) do with sockets (S0, S1, ...), and what the remote end (the test) sends them, one operation
// a line. The same text is what a failure prints and what a table row replays.
//
//   actors nobody|desktop nobody|desktop   (the users of P0 and P1: nobody, or nobody in the desktop user's
//   group) P0 socket S0 udp4|udp6|udpdual|tcp4|tcp6|tcpdual|ping4|ping6 [cloexec] P0 reuseaddr S0 | P0
//   reuseport S0 | P0 device S0 (SO_BINDTODEVICE) | P0 freebind S0 (IP_FREEBIND) P0 bind S0
//   any|a1|a2|a3|b1|b2|b3 :N|:e  (a local port of the sequence's own, or an ephemeral one; a3 and b3
//                                            are no address of the machine's: bound with freebind only)
//   P0 connect S0 DESTINATION [fastopen]    (sink@a1, tcp@b2, echo@a2: the test's servers; S3@a1: another
//                                            socket's port; fastopen: TCP with its first line in the SYN)
//   P0 disconnect S0                        (connect to AF_UNSPEC)
//   P0 send S0 [DESTINATION] [from|from4 ADDRESS] [via thread|mmsg|splice|sendfile|gso]
//                                           (the source given by IP_PKTINFO or IPV6_PKTINFO; sent by another
//                                            thread, sendmmsg, splice, sendfile, or as two UDP GSO segments)
//   P0 listen S0 | P0 recv S0 | P0 close S0 (the descriptor: a socket in the process's ring stays held there)
//   P0 ring S0                              (registered in the process's io_uring ring: it sends and reads
//                                            through the ring once its descriptor is closed)
//   P0 fork P2 | P0 exec allowed|blocked | P0 exit
//   P0 spawn P2 allowed|blocked files|posix (a child that runs the program at once: clone with CLONE_FILES,
//                                            or posix_spawn)
//   P0 pass S0 P1 [ring]                    (the socket handed to another process over a Unix socket;
//                                            ring: it takes it with an io_uring recvmsg, no call of its own)
//   P1 steal S0 P0                          (P1 takes a copy of P0's descriptor with pidfd_getfd)
//   P1 park S0 P2 INTERVAL ROUNDS [pass]    (P1 leaves the socket in P2 alone, closing its own descriptor,
//                                            and takes it back every INTERVAL ms, reads what waits and lets
//                                            go again, ROUNDS times: with pidfd_getfd, or handed back by P2)
//   P0 queue S0 | P0 reap S0                (a read, or an accept on a listener, left in flight through
//                                            io_uring on the descriptor, which may close then: a socket its
//                                            requests alone hold gets what they read, one each; what they
//                                            read as they completed: recv reaps them too)
//   P1 swap                                 (the kernel made to name the allowed program's file as the
//                                            process's program: PR_SET_MM_MAP in a user namespace of its own)
//   P0 unshare user|net                     (a new user namespace, and network namespace: the sockets it
//   makes
//                                            from then on are not in the test's)
//   remote S0 a1|a2|b1|b2 fresh|flow|reply  (a datagram, or a connection to a listener, from the test: from a
//                                            new socket, or from the one socket the test keeps for the
//                                            address; reply: the test's sink answers the socket's last
//                                            datagram to it)
//   pause MILLISECONDS
//   settle                                  (a pause past the time docs/kernel-filter.md lets a new holder go
//                                            unseen: without the BPF programs, the next census)
//
// a1 and a2 are the namespace's two IPv4 addresses, b1 and b2 its two IPv6 ones; a socket of the other family
// takes the address of the same number (an IPv4 one mapped, on a dual-stack socket). An operation that does
// not fit what the processes and sockets are by then (a shorter sequence's leftover) is passed over.
namespace halvern::testing::search {

struct Operation {
    std::vector<std::string> words;

    std::string text() const;
};
using Sequence = std::vector<Operation>;

// One operation a line (or separated by ';'); blank lines and lines starting with '#' are passed over.
Sequence parseSequence(const std::string& text);
std::string sequenceText(const Sequence& sequence, const std::string& separator = "\n");

// The sequence of the seed: the same on every machine and compiler.
Sequence generateSequence(std::uint64_t seed);

// A well-mixed 64-bit value of the input (splitmix64), for seeds of seeds.
std::uint64_t mixed(std::uint64_t value);

} // namespace halvern::testing::search
