#pragma once

#include "platform/codesign/Status.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvern::codesign {

// The signature appended to an executable (format: see SignatureBlock.cpp).
struct SignatureBlock {
    static constexpr std::size_t maximumIdentifierLength = 4096;
    static constexpr std::size_t maximumTeamLength = 256;
    static constexpr std::size_t maximumInfoPlistLength = 1024 * 1024;
    static constexpr std::size_t maximumLength = 2 * 1024 * 1024;
    static constexpr std::size_t trailerLength = 20;

    using Digest = std::array<std::uint8_t, 32>;
    using Signature = std::array<std::uint8_t, 64>;

    std::string identifier;
    std::optional<std::string> teamIdentifier;
    Digest digest{};
    std::optional<std::vector<std::uint8_t>> infoPlist;
    std::optional<Signature> signature; // absent: ad hoc

    // The bytes the signature covers: the encoded block up to its signature record.
    std::vector<std::uint8_t> signedBytes() const;

    // The block followed by its trailer, ready to append; nothing when a field is out of bounds.
    std::optional<std::vector<std::uint8_t>> encodeWithTrailer() const;

    // Parses one encoded block (without trailer); nothing when it is not exactly one valid block.
    static std::optional<SignatureBlock> parse(std::span<const std::uint8_t> bytes);
};

// The largest file that can be code: 512 MiB. A larger executable is not valid code, judged from its size
// alone before anything of it is read or hashed, so that a huge (perhaps sparse, nearly empty on disk) file
// cannot keep a signature check busy for seconds. Real programs keep their executables far smaller and put
// bulk data in other files.
inline constexpr std::uint64_t maximumCodeSize = std::uint64_t{512} * 1024 * 1024;

// A block found at the end of a file, with the length of the signed bytes before it.
struct AppendedSignature {
    SignatureBlock block;
    std::uint64_t signedLength = 0;
};

// Reads the signature at the end of a file's bytes: codeTooLarge when there are more than
// maximumCodeSize, notSigned when there is no trailer, malformedSignature when the trailer or block is
// broken.
Outcome<AppendedSignature> readAppendedSignature(std::span<const std::uint8_t> file);

// The same for an open file, reading only its tail; readFailed when it cannot be read.
Outcome<AppendedSignature> readAppendedSignature(int fileDescriptor);

} // namespace halvern::codesign
