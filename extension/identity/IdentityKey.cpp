/*
 * Packs an audit token, optionally followed by the device and inode of the file the process runs,
 * into one byte string, and unpacks it again. The key's length alone, 32 or 48 bytes, tells the
 * two forms apart.
 */
#include "extension/identity/IdentityKey.h"

#include <cstring>

namespace halvern {
namespace {

constexpr std::size_t tokenSize = 32;
constexpr std::size_t fileSize = 2 * sizeof(std::uint64_t);

} // namespace

TokenBytes identityKey(std::span<const std::uint8_t> token, const std::optional<codesign::ExecutableFile>& runs) {
    // The file is appended only to a 32-byte token; a token of any other length is kept unchanged.
    const bool withFile = runs && token.size() == tokenSize;
    TokenBytes key;
    key.reserve(token.size() + (withFile ? fileSize : 0));
    key.assign(token.begin(), token.end());
    if (withFile) {
        key.resize(tokenSize + fileSize);
        // Device and inode are copied as raw bytes in host order; identityKeyParts reads them back
        // the same way.
        std::memcpy(key.data() + tokenSize, &runs->device, sizeof runs->device);
        std::memcpy(key.data() + tokenSize + sizeof runs->device, &runs->inode, sizeof runs->inode);
    }
    return key;
}

std::optional<IdentityKeyParts> identityKeyParts(std::span<const std::uint8_t> key) {
    if (key.size() != tokenSize && key.size() != tokenSize + fileSize) {
        return std::nullopt;
    }
    IdentityKeyParts parts{key.first(tokenSize), std::nullopt};
    if (key.size() > tokenSize) {
        codesign::ExecutableFile runs;
        std::memcpy(&runs.device, key.data() + tokenSize, sizeof runs.device);
        std::memcpy(&runs.inode, key.data() + tokenSize + sizeof runs.device, sizeof runs.inode);
        parts.runs = runs;
    }
    return parts;
}

std::span<const std::uint8_t> tokenOfKey(std::span<const std::uint8_t> key) {
    const auto parts = identityKeyParts(key);
    // Bytes that are neither form come back whole.
    return parts ? parts->token : key;
}

} // namespace halvern
