#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvern::netfilter::kernel {

// The numbers the host's rules and its readers agree on. They are constants: nothing the host reads at run
// time can change which rules it installs.
inline constexpr std::uint16_t flowQueueNumber = 7470;
inline constexpr std::uint16_t dnsLogGroup = 7470;
// Packet mark of a new flow refused by the filter: the packet comes back (NF_REPEAT) and is rejected.
inline constexpr std::uint32_t refusedPacketMark = 0x10000000;
// Connection mark of a flow the filter ended: its remaining packets, either way, are dropped.
inline constexpr std::uint32_t endedConnectionMark = 0x20000000;

// The host's rules: chains of its own in the filter table of iptables and ip6tables (nftables underneath),
// jumped to first from OUTPUT and INPUT. They send the first packet of each new outbound TCP connection and
// UDP flow, and of each new inbound TCP connection, to the flow queue with bypass (traffic passes while no
// reader is bound), log DNS answers to the log group, refuse marked packets and drop ended connections.
class KernelRules {
public:
    struct Options {
        // Loopback traffic passes unfiltered unless this is set (tests filter it).
        bool filterLoopback = false;
    };

    // The text handed to iptables-restore for one family (4 or 6); fixed apart from the options.
    static std::string restoreScript(int ipVersion, const Options& options);

    // Removes whatever an earlier run left, then installs the rules for both families. False (logged) when
    // a command failed; the rules installed so far are removed again.
    static bool install(const Options& options);
    // Removes the host's rules; quietly does nothing for rules that are not there.
    static void remove();
    // Whether the host's chains are hooked into OUTPUT for the family.
    static bool installed(int ipVersion);
};

// Runs a program with a fixed argument list (no shell, a fixed minimal environment), giving it `input` on its
// standard input; its exit status, or -1 when it could not be run. Its output is discarded.
int runCommand(const std::vector<std::string>& arguments, const std::string& input = {});

} // namespace halvern::netfilter::kernel
