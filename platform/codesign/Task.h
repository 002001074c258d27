#pragma once

#include "platform/codesign/AuditToken.h"

#include <cstdint>
#include <optional>
#include <string>

namespace halvern::codesign {

// A process instance as the task-level queries see it.
class Task {
public:
    // Nothing when no live process matches the token.
    static std::optional<Task> createWithAuditToken(const AuditToken& token);

    // The signing identifier written in the running executable's signature, unverified (callers
    // check the status word first); nothing for unsigned code or a process that is gone.
    std::optional<std::string> signingIdentifier() const;

private:
    explicit Task(const AuditToken& token) : token(token) {}

    AuditToken token;
};

// Bits of the code-signing status word.
inline constexpr std::uint32_t statusValid = 0x00000001;          // the running code is valid
inline constexpr std::uint32_t statusPlatformBinary = 0x04000000; // signed by a platform key

// The code-signing status word of the process the token names (the status query pinned to that
// instance); nothing when no live process matches the token.
std::optional<std::uint32_t> statusWord(const AuditToken& token);

} // namespace halvern::codesign
