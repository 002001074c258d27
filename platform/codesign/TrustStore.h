#pragma once

#include "platform/codesign/SignatureFacts.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvern::codesign {

// The anchors that signatures are verified with: `<trust folder>/platform/*.pub` (the operating
// system's code, any team) and `<trust folder>/developer/<TEAM>/*.pub` (the keys of third-party team
// <TEAM>); each a PEM Ed25519 public key. A key is bound to its team as a certificate binds one: a
// developer key verifies only signatures that name its folder's team, so that a key trusted for one
// team cannot sign as another, and a signature that names no team verifies only with a platform key.
// Files that are not such keys, and key files directly under `developer/`, are passed over.
//
// Peers are checked on every connection, so the parsed keys and the signatures they verified are
// remembered for as long as no key file changes (added, removed, replaced or touched). Copies
// share that memory; they may be used from any thread.
class TrustStore {
public:
    using PublicKey = std::array<std::uint8_t, 32>;

    // The keys under `folder` (by default the trust folder of platform/paths).
    static TrustStore load();
    static TrustStore load(const std::filesystem::path& folder);

    // The anchor of the first key that verifies `signature` over `message`, made by code that names
    // `team` (the message must name it too): platform keys first, then the keys of that team; none
    // when no key does.
    Anchor verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                  const std::optional<std::string>& team) const;

    const std::vector<PublicKey>& platformKeys() const;
    // The keys of one team; empty for a team without keys.
    const std::vector<PublicKey>& developerKeys(const std::string& team) const;

    struct Keys; // the parsed keys and what they verified, shared by copies

private:
    explicit TrustStore(std::shared_ptr<const Keys> keys) : keys(std::move(keys)) {}

    std::shared_ptr<const Keys> keys;
};

// Whether an Ed25519 signature over `message` verifies with `key`.
bool verifySignature(const TrustStore::PublicKey& key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature);

// Reads a PEM Ed25519 public key; nothing when the text is not one.
std::optional<TrustStore::PublicKey> readPublicKey(const std::filesystem::path& file);

} // namespace halvern::codesign
