#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/types.h>

namespace halvern::codesign {

// The 32-byte identity of one process instance: eight host-order 32-bit fields, in this order:
// audit user id, effective uid, effective gid, real uid, real gid, pid, audit session id and pid
// version. The pid version names one instance of a process running one program: it changes when
// the pid is reused and when the process runs another program, so a token whose pid version no
// longer matches the live process names nothing.
class AuditToken {
public:
    static constexpr std::size_t size = 32;
    using Bytes = std::array<std::uint8_t, size>;

    // The token of the live process `pid`, read from /proc; nothing when there is no such process.
    static std::optional<AuditToken> forProcess(pid_t pid);

    // A token from its raw bytes; nothing unless there are exactly 32 of them.
    static std::optional<AuditToken> fromBytes(std::span<const std::uint8_t> bytes);

    static AuditToken fromFields(std::uint32_t auditUserId, std::uint32_t effectiveUserId,
                                 std::uint32_t effectiveGroupId, std::uint32_t realUserId,
                                 std::uint32_t realGroupId, std::uint32_t pid, std::uint32_t auditSessionId,
                                 std::uint32_t pidVersion);

    Bytes bytes() const;

    std::uint32_t auditUserId() const { return fields[0]; }
    std::uint32_t effectiveUserId() const { return fields[1]; }
    std::uint32_t effectiveGroupId() const { return fields[2]; }
    std::uint32_t realUserId() const { return fields[3]; }
    std::uint32_t realGroupId() const { return fields[4]; }
    std::uint32_t pid() const { return fields[5]; }
    std::uint32_t auditSessionId() const { return fields[6]; }
    std::uint32_t pidVersion() const { return fields[7]; }

    // Whether the live process with this token's pid is still the instance the token names.
    bool isLive() const;

    friend bool operator==(const AuditToken& a, const AuditToken& b) { return a.fields == b.fields; }

private:
    std::array<std::uint32_t, 8> fields{};
};

// The pid version of the live process `pid` (see AuditToken); nothing when there is no such process.
std::optional<std::uint32_t> currentPidVersion(pid_t pid);

} // namespace halvern::codesign
