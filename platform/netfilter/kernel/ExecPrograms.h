#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct bpf_map;

namespace halvern::netfilter::kernel {

// The kernel's table of the program each live process exec'd (ExecProgramRecord.h): made by the host before
// any of its BPF programs is loaded, and handed to each of them, which judge every process by it. The
// process-start program writes it at every exec and fork of the machine. Sized to the machine's thread limit,
// so that every live process has room.
class ExecPrograms {
public:
    // Nothing (with the reason) when the build has no BPF programs or the kernel refuses the table.
    static std::unique_ptr<ExecPrograms> create(std::string& error);
    ~ExecPrograms();
    ExecPrograms(const ExecPrograms&) = delete;
    ExecPrograms& operator=(const ExecPrograms&) = delete;

    int fd() const { return table; }

private:
    ExecPrograms() = default;
    int table = -1;
};

// The inode of the host's user namespace: a process the table does not know is judged by the program it names
// only there (0 when it cannot be read: then nowhere).
std::uint32_t hostUserNamespace();

// Gives a program object's copy of the table the host's (before the object is loaded); false when it could not.
// Without a table of the host's, the object keeps an empty one: every process is then judged as a process the
// table does not know.
bool shareExecPrograms(const ExecPrograms* programs, bpf_map* copy);

} // namespace halvern::netfilter::kernel
