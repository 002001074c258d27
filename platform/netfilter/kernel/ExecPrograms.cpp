/*
 * Makes the kernel's hash table of exec records, sized to the machine's thread limit, and owns its
 * descriptor until destruction. Each BPF object's copy of the table is pointed at this descriptor
 * before the object loads. Builds without BPF programs fail creation with a reason, and sharing
 * reports false. Also reads the inode of this process's user namespace for the BPF side to
 * compare.
 */
#include "platform/netfilter/kernel/ExecPrograms.h"

#include "platform/netfilter/kernel/ExecProgramRecord.h"

#if HALVERN_FLOW_SENDERS
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

// How many threads the machine may have at once: every process has one at least.
std::uint32_t threadLimit() {
    std::ifstream file("/proc/sys/kernel/threads-max");
    std::uint64_t limit = 0;
    // An unreadable or non-numeric value falls back to the largest table.
    if (!(file >> limit)) {
        limit = EXEC_PROGRAM_CAPACITY_MOST;
    }
    // Example: threads-max 30000 gives 65536; 10000000 gives 4194304.
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(limit, EXEC_PROGRAM_CAPACITY_LEAST, EXEC_PROGRAM_CAPACITY_MOST));
}

} // namespace

std::uint32_t hostUserNamespace() {
    struct stat space {};
    // Narrowed to 32 bits to match the BPF side's `ns.inum` comparison; 0 when the stat fails.
    return ::stat("/proc/self/ns/user", &space) == 0 ? static_cast<std::uint32_t>(space.st_ino) : 0;
}

ExecPrograms::~ExecPrograms() {
    // Stays -1 when creation failed.
    if (table >= 0) {
        ::close(table);
    }
}

#if HALVERN_FLOW_SENDERS

std::unique_ptr<ExecPrograms> ExecPrograms::create(std::string& error) {
    std::unique_ptr<ExecPrograms> programs(new ExecPrograms);
    // Entries are allocated as they are added, matching the flags the BPF objects declare for this
    // map.
    LIBBPF_OPTS(bpf_map_create_opts, options, .map_flags = BPF_F_NO_PREALLOC);
    programs->table = ::bpf_map_create(BPF_MAP_TYPE_HASH, "exec_programs", sizeof(__u32), sizeof(exec_program),
                                       threadLimit(), &options);
    if (programs->table < 0) {
        error = std::string("cannot make the table of execs: ") + std::strerror(errno);
        return nullptr;
    }
    return programs;
}

bool shareExecPrograms(const ExecPrograms* programs, bpf_map* copy) {
    // No host table is not a failure: the object keeps its own empty one.
    return programs == nullptr || ::bpf_map__reuse_fd(copy, programs->fd()) == 0;
}

#else

std::unique_ptr<ExecPrograms> ExecPrograms::create(std::string& error) {
    error = "built without BPF programs";
    return nullptr;
}

bool shareExecPrograms(const ExecPrograms*, bpf_map*) {
    return false;
}

#endif

} // namespace halvern::netfilter::kernel
