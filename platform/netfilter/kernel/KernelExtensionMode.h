#pragma once

#include "platform/netfilter/FilterHost.h"
#include "platform/netfilter/kernel/KernelHost.h"

#include <string>

namespace halvern::netfilter::kernel {

// Hands the process over to the system as a content-filter extension with this identifier that filters the
// machine's own traffic: while the saved filter configuration enables the provider, a filter host runs it
// and a kernel host brings it the machine's flows; when the configuration no longer does, both stop and the
// rules go. Rules an earlier run left are removed at once, unless another filter holds their queues: a second
// extension in the same network namespace leaves the first one's rules alone, and filters once they are free.
// On SIGTERM or SIGINT the process ends within a few seconds, once what it counted has reached the helper and
// its rules are gone. Returns false, having logged why, when the process lacks what the kernel host needs
// (root or CAP_NET_ADMIN). The caller then parks its main thread (dispatch::dispatchMain()).
bool startKernelExtensionMode(const std::string& identifier, FilterHost::ProviderFactory factory,
                              const KernelHost::Options& options);

} // namespace halvern::netfilter::kernel
