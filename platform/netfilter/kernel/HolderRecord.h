#pragma once

#include "platform/files/FileIdentity.h"

#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace halvern::netfilter::kernel {

// One program on a socket's record of holders, with the last process of it seen coming to hold or read the
// socket: the host judges the program by that process, as it judges a sender.
struct RecordedHolder {
    files::FileIdentity program; // {0, 0}: a holder whose program cannot be told
    std::uint32_t uid = 0;       // the process's real user
    pid_t pid = 0;
    std::uint64_t startTime = 0; // nanoseconds since boot

    friend bool operator==(const RecordedHolder&, const RecordedHolder&) = default;
};

// Every program that ever held or read a socket, as far as is known: only ever added to while the socket lives.
struct HolderRecord {
    std::vector<RecordedHolder> holders;
    // More programs than the record keeps held it (or, without the kernel's records, a holder of the socket
    // could not be named): any program may be among them.
    bool unnamed = false;
    // Changes with every program added: what arrives for the socket goes to it while the version judged is the
    // record's.
    std::uint64_t version = 0;

    // Adds the holder's program unless it is on the record already; whether it was added.
    bool add(const RecordedHolder& holder);
};

} // namespace halvern::netfilter::kernel
