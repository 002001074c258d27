#pragma once

namespace halvern::netfilter::kernel {

// A descriptor of the root of the cgroup v2 hierarchy (at /sys/fs/cgroup/unified on a hybrid system, else at
// /sys/fs/cgroup), where the host's cgroup programs are attached; -1 when there is none.
int openCgroupRoot();

} // namespace halvern::netfilter::kernel
