#pragma once

#include <cstdint>
#include <optional>

namespace halvern::netfilter::kernel {

// The nftables rule-set generation of this network namespace: a number the kernel changes with every change
// to any table, asked over netlink in microseconds, so that the rules need listing only when it moved.
class RulesetGeneration {
public:
    RulesetGeneration();
    ~RulesetGeneration();
    RulesetGeneration(const RulesetGeneration&) = delete;
    RulesetGeneration& operator=(const RulesetGeneration&) = delete;

    // Nothing when the kernel does not answer.
    std::optional<std::uint32_t> current();

private:
    int fd = -1;
    std::uint32_t sequence = 0;
};

} // namespace halvern::netfilter::kernel
