#pragma once

#include "platform/codesign/Status.h"
#include "platform/codesign/TrustStore.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace halvern::codesign {

// An Ed25519 private key that signs code.
class SigningKey {
public:
    static std::optional<SigningKey> generate();
    // Reads a PEM (PKCS #8) Ed25519 private key.
    static std::optional<SigningKey> readPrivateKey(const std::filesystem::path& file);

    SigningKey(const SigningKey&) = default;
    SigningKey& operator=(const SigningKey&) = default;
    ~SigningKey();

    // Writes the private key as PEM, mode 0600; refuses to replace an existing file.
    Status writePrivateKey(const std::filesystem::path& file) const;
    // Writes the public half as a PEM public key (mode 0644).
    Status writePublicKey(const std::filesystem::path& file) const;

    const TrustStore::PublicKey& publicKey() const { return publicBytes; }

    std::optional<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> message) const;

private:
    SigningKey() = default;

    std::array<std::uint8_t, 32> privateBytes{};
    TrustStore::PublicKey publicBytes{};
};

} // namespace halvern::codesign
