#pragma once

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

// The tokens of a flow opened by `pid`. A process running code from inside an application bundle
// (X.app/Contents/...) that an ancestor process started from the bundle's MacOS folder is that application's,
// as it would be on the platform; any other process is its own application. Nothing for a process that has
// gone.
SourceTokens sourceTokensOf(pid_t pid);

} // namespace halvern::netfilter::kernel
