#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvern::netfilter::kernel {

// The numbers the host's rules and its readers agree on. They are constants: nothing the host reads at run
// time can change which rules it installs.
//
// First packets wait in queues of their own by direction, family and, outbound, by the class of user that
// owns the socket, so that a flood of one kind cannot fill the queue another kind waits in.
enum class UserClass { root, system, people, others };
inline constexpr int userClassCount = 4;
inline constexpr std::uint16_t firstQueueNumber = 7470;
std::uint16_t outboundQueueNumber(UserClass users, int ipVersion);
std::uint16_t inboundQueueNumber(int ipVersion);
inline constexpr int queueCount = 2 * userClassCount + 2;

inline constexpr std::uint16_t dnsLogGroup = 7470;

// The host's mark bits: a field of three bits that holds one of the values below. Every rule matches, and
// every write sets, the field alone under its mask; every other bit of a packet's, a socket's or a
// connection's mark is another tool's, kept, and never read or matched. A foreign value in the field (a VPN's
// fwmark such as 0x6d6f6c65 has bits in it) matches none of the host's values; a socket that carries another
// tool's mark is never marked decided, so that rules matching that mark whole still match it.
inline constexpr std::uint32_t hostMarkBits = 0x70000000;
// Packet mark of a new flow refused by the filter: the packet comes back (NF_REPEAT) and is rejected.
inline constexpr std::uint32_t refusedPacketMark = 0x10000000;
// Connection mark of a flow the filter ended: its remaining packets, either way, are dropped.
inline constexpr std::uint32_t endedConnectionMark = 0x20000000;
// Socket mark of a TCP connection the kernel decided to allow (its connector is a known allowed process).
inline constexpr std::uint32_t decidedSocketMark = 0x40000000;
// Connection mark of a datagram connection between two sockets of this machine whose receiving end has not
// been let have it yet: the sender's packet has confirmed the connection before the receiver's end is judged,
// so that until then neither what the receiving socket sends back nor what follows the first packet is let
// through as an established connection's; the host clears it as it lets the receiving end have the flow.
inline constexpr std::uint32_t awaitingReceiverMark = 0x30000000;

// The mark with the host's field set to `value`, every other bit as it was.
constexpr std::uint32_t withHostMark(std::uint32_t mark, std::uint32_t value) {
    return (mark & ~hostMarkBits) | value;
}

// The host's rules: chains of its own in the filter table of iptables and ip6tables (nftables underneath),
// jumped to first from OUTPUT and INPUT. They send the first packet of each new outbound flow of a program's
// socket, whatever its protocol, and of each new inbound TCP connection and UDP, UDP-Lite, SCTP or DCCP flow,
// to the flow queues with bypass (traffic passes while no reader is bound), except TCP connections the kernel
// has decided (the kernel hands those to the host itself); they log DNS queries and answers to the DNS log group,
// refuse marked packets and drop ended connections. What the kernel sends on no program's socket (tunnels,
// IPsec, neighbour discovery) carries traffic judged already, or none of a program's, and passes; TCP is queued
// whoever sends it, since an MPTCP connection's subflows are the kernel's sockets.
class KernelRules {
public:
    struct Options {
        // Loopback traffic passes unfiltered unless this is set (tests filter it).
        bool filterLoopback = false;
    };
    // What the host's chains hold in each family (IPv4, then IPv6), as the rule tools list them.
    using Chains = std::array<std::string, 2>;

    // The text handed to iptables-restore for one family (4 or 6); fixed apart from the options.
    static std::string restoreScript(int ipVersion, const Options& options);

    // Removes whatever an earlier run left, then installs the rules for both families: what the chains hold,
    // as installed. Nothing (logged) when a command failed; the rules installed so far are removed again. The
    // rules belong to whoever holds the flow queues: only it may install or remove them.
    static std::optional<Chains> install(const Options& options);
    // Removes the host's rules; quietly does nothing for rules that are not there.
    static void remove();
    // Whether this process installed the rules and has not removed them since.
    static bool installedHere();
    // Whether the host's chains are hooked into OUTPUT for the family.
    static bool installed(int ipVersion);

    // What a look at the rules found and did.
    struct Upkeep {
        bool listed = true;               // both families could be listed
        bool inPlace = true;              // everything was as installed
        std::vector<std::string> putBack; // what was put back, in words
        std::vector<std::string> failed;  // what could not be put back
    };
    // Puts back what another tool changed: the host's chains, where they no longer hold what `chains` listed
    // (removed, emptied or edited), wholly and as one change; then the jumps to them, at the top of OUTPUT
    // and INPUT where other rules came above them (or they went).
    static Upkeep keepInPlace(const Options& options, const Chains& chains);
};

// Runs a program with a fixed argument list (no shell, a fixed minimal environment), giving it `input` on its
// standard input; its exit status, or -1 when it could not be run. Its output is discarded.
int runCommand(const std::vector<std::string>& arguments, const std::string& input = {});

} // namespace halvern::netfilter::kernel
