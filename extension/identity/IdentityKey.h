#pragma once

#include "extension/identity/TokenBytes.h"
#include "platform/codesign/ExecutableFile.h"

#include <cstdint>
#include <optional>
#include <span>

namespace halvern {

// The key a process's identity is looked up, cached and judged under: its audit token (32 bytes) and, when
// the filter saw which file the process ran as it acted, that file's device and inode (16 bytes more). A token
// names the executable by inode number alone, which a file of another file system (a tmpfs of the process's
// own, say) can share; a process that exec'd such a file would otherwise keep the key of the program it was.
TokenBytes identityKey(std::span<const std::uint8_t> token, const std::optional<codesign::ExecutableFile>& runs);

struct IdentityKeyParts {
    std::span<const std::uint8_t> token;
    std::optional<codesign::ExecutableFile> runs;
};

// The parts of a key; nothing for bytes that are no key (neither a token alone nor a token and a file).
std::optional<IdentityKeyParts> identityKeyParts(std::span<const std::uint8_t> key);
// The token of a key; the bytes as they are when they are no key.
std::span<const std::uint8_t> tokenOfKey(std::span<const std::uint8_t> key);

} // namespace halvern
