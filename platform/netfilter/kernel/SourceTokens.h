#pragma once

#include "platform/codesign/AuditToken.h"
#include "platform/codesign/ExecutableFile.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/ProcessStarts.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace halvern::netfilter::kernel {

// The audit tokens a flow carries: its process's, and that of the application responsible for it; and the file
// the process ran, which its token names by inode number alone.
struct SourceTokens {
    std::optional<std::vector<std::uint8_t>> application;
    std::optional<std::vector<std::uint8_t>> process;
    std::optional<codesign::ExecutableFile> executable;
};

// The tokens of the process that connected or sent, while the process with its pid is still the instance the
// kernel saw act (the same start time and executable file); nothing once it has gone, exec'd another program
// or its pid is another process's. A process is its own application: a helper inside an application bundle
// is attributed to that application by the identity's verified containment, never by which process started
// it.
SourceTokens sourceTokensOf(const SenderProcess& sender);

// The tokens of a process found holding a socket, running `program` as a census found it: nothing for a process
// that has gone, runs another program now, or whose program could not be told ({0, 0}). Without a program
// named, the process is judged by the program it names only where it cannot have renamed it (in this process's
// user namespace: a process renames its program from a user namespace of its own).
SourceTokens sourceTokensOf(pid_t pid, const std::optional<files::FileIdentity>& program = std::nullopt);

// The tokens of the processes that send and hold sockets.
class ProcessTokens {
public:
    virtual ~ProcessTokens() = default;
    virtual SourceTokens tokensOf(const SenderProcess& sender) = 0;
    virtual SourceTokens tokensOf(pid_t holder, const std::optional<files::FileIdentity>& program) = 0;
};

// The tokens of live processes, read from /proc as above.
class LiveProcessTokens : public ProcessTokens {
public:
    SourceTokens tokensOf(const SenderProcess& sender) override { return sourceTokensOf(sender); }
    SourceTokens tokensOf(pid_t holder, const std::optional<files::FileIdentity>& program) override {
        return sourceTokensOf(holder, program);
    }
};

// The tokens of senders, looked up once per process instance (pid, start, executable file and user) rather than
// once per flow: made of what the kernel recorded at its exec (before the process's first flow when its
// program's start is announced, else at its first send), or read from /proc when the kernel keeps no record of
// it under the sender's user. An instance is never named again once it has gone or exec'd another file, so an
// entry cannot stand for another process; the least recently used go when the table is full (a process read
// again costs a lookup, nothing more). An entry keeps the token and the file alone, about 170 bytes. Holders
// are read from /proc every time: nothing the host has names their instance without reading it. Used by one
// thread.
class CachedProcessTokens : public ProcessTokens {
public:
    static constexpr std::size_t capacity = 2'048;

    // The kernel's records of execs (when it keeps them): a sender that has gone before its tokens were read is
    // known by what the kernel recorded of its exec, and the programs of senders are expected to send again.
    void useProcessStarts(ProcessStarts* records) { starts = records; }

    SourceTokens tokensOf(const SenderProcess& sender) override;
    SourceTokens tokensOf(pid_t holder, const std::optional<files::FileIdentity>& program) override {
        return sourceTokensOf(holder, program);
    }

    // A process has just exec'd, as the kernel recorded it: its tokens are made of the record and kept for that
    // instance, so that its first send reads nothing of it. The tokens; nothing when it has gone already.
    SourceTokens processStarted(const ProcessStart& start);

    std::size_t size() const { return entries.size(); }

private:
    struct Instance {
        pid_t pid = 0;
        std::uint32_t uid = 0;
        std::uint64_t startTicks = 0; // as /proc/<pid>/stat counts them
        std::uint64_t exeDevice = 0;
        std::uint64_t exeInode = 0;
        friend bool operator==(const Instance&, const Instance&) = default;
    };
    struct InstanceHash {
        std::size_t operator()(const Instance& instance) const;
    };
    using Recency = std::list<Instance>; // most recently used first
    struct Entry {
        codesign::AuditToken token; // the process's, which is its application's too
        codesign::ExecutableFile executable;
        Recency::iterator used;
    };

    // The instance's tokens, which becomes the most recently used; nothing when it is not kept.
    std::optional<SourceTokens> find(const Instance& instance);
    void remember(const Instance& instance, const codesign::AuditToken& token,
                  const codesign::ExecutableFile& executable);
    // The tokens of a sender that has gone, from the kernel's record of its exec; nothing without one of it.
    SourceTokens recordedTokensOf(const SenderProcess& sender);

    ProcessStarts* starts = nullptr;
    std::unordered_map<Instance, Entry, InstanceHash> entries;
    Recency recency;
};

} // namespace halvern::netfilter::kernel
