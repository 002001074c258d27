#pragma once

#include "platform/netfilter/kernel/FlowSenders.h"

#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace halvern::netfilter::kernel {

// The audit tokens a flow carries: its process's, and that of the application responsible for it.
struct SourceTokens {
    std::optional<std::vector<std::uint8_t>> application;
    std::optional<std::vector<std::uint8_t>> process;
};

// The tokens of the process that connected or sent, while the process with its pid is still the instance the
// kernel saw act (the same start time and executable file); nothing once it has gone, exec'd another program
// or its pid is another process's. A process is its own application: a helper inside an application bundle
// is attributed to that application by the identity's verified containment, never by which process started
// it.
SourceTokens sourceTokensOf(const SenderProcess& sender);

// The tokens of a process found holding a socket; nothing for a process that has gone.
SourceTokens sourceTokensOf(pid_t pid);

// The tokens of the processes that send and hold sockets.
class ProcessTokens {
public:
    virtual ~ProcessTokens() = default;
    virtual SourceTokens tokensOf(const SenderProcess& sender) = 0;
    virtual SourceTokens tokensOf(pid_t holder) = 0;
};

// The tokens of live processes, read from /proc as above.
class LiveProcessTokens : public ProcessTokens {
public:
    SourceTokens tokensOf(const SenderProcess& sender) override { return sourceTokensOf(sender); }
    SourceTokens tokensOf(pid_t holder) override { return sourceTokensOf(holder); }
};

} // namespace halvern::netfilter::kernel
