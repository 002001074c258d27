// Signature format.
//
// A signed file is its original bytes, then the signature block, then a 20-byte trailer:
//     block length   4 bytes, unsigned little-endian, 1 .. 2 MiB
//     magic          the 16 bytes "~halvern-signed~"
// A file whose last 16 bytes are not the magic is unsigned.
//
// The block is the 4 bytes "HSB1", then records of a tag byte, a 4-byte little-endian length
// and that many bytes. The tags, each at most once and in this order:
//     1 identifier   required; UTF-8 without NUL, at most 4096 bytes
//     2 team         optional, only in a block with a signature; UTF-8 without NUL, 1..256 bytes
//     3 digest       required; 32 bytes, the SHA-256 of the original bytes (all bytes before the
//                    block)
//     4 info plist   optional; 1 byte .. 1 MiB, a bundle's Contents/Info.plist as it was signed
//     5 signature    optional, absent for ad hoc code; 64 bytes, the Ed25519 signature of every
//                    byte of the block before this record
// The block ends with its last record. An unknown, repeated or misplaced tag, a length that runs
// past the block, a field out of bounds or bytes left over make the whole signature malformed.
// The reader trusts no length: every one is checked against what is left before it is used.

#include "platform/codesign/SignatureBlock.h"

#include "foundation/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::codesign {
namespace {

constexpr std::string_view trailerMagic = "~halvern-signed~";
constexpr std::string_view blockMagic = "HSB1";
static_assert(trailerMagic.size() + 4 == SignatureBlock::trailerLength);

enum Tag : std::uint8_t { identifierTag = 1, teamTag = 2, digestTag = 3, infoPlistTag = 4, signatureTag = 5 };

void appendLength(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::uint32_t readLength(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void appendRecord(std::vector<std::uint8_t>& out, Tag tag, std::span<const std::uint8_t> value) {
    out.push_back(tag);
    appendLength(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool isSignableText(std::string_view text) {
    return text.find('\0') == std::string_view::npos && halvern::text::isValidUTF8(text);
}

bool fieldsInBounds(const SignatureBlock& block) {
    if (block.identifier.size() > SignatureBlock::maximumIdentifierLength ||
        !isSignableText(block.identifier)) {
        return false;
    }
    if (block.teamIdentifier) {
        const auto& team = *block.teamIdentifier;
        if (!block.signature || team.empty() || team.size() > SignatureBlock::maximumTeamLength ||
            !isSignableText(team)) {
            return false;
        }
    }
    if (block.infoPlist &&
        (block.infoPlist->empty() || block.infoPlist->size() > SignatureBlock::maximumInfoPlistLength)) {
        return false;
    }
    return true;
}

// The parsed trailer: the block's length, or why there is none.
Outcome<std::uint32_t> parseTrailer(std::span<const std::uint8_t> trailer, std::uint64_t fileSize) {
    if (std::memcmp(trailer.data() + 4, trailerMagic.data(), trailerMagic.size()) != 0) {
        return Outcome<std::uint32_t>::failure(Status::notSigned);
    }
    const auto length = readLength(trailer.data());
    if (length == 0 || length > SignatureBlock::maximumLength ||
        length > fileSize - SignatureBlock::trailerLength) {
        return Outcome<std::uint32_t>::failure(Status::malformedSignature);
    }
    return {Status::success, length};
}

Outcome<AppendedSignature> located(std::span<const std::uint8_t> block, std::uint64_t signedLength) {
    auto parsed = SignatureBlock::parse(block);
    if (!parsed) {
        return Outcome<AppendedSignature>::failure(Status::malformedSignature);
    }
    return {Status::success, AppendedSignature{std::move(*parsed), signedLength}};
}

bool readFully(int descriptor, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const auto count = ::pread(descriptor, buffer, length, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        buffer += count;
        length -= static_cast<std::size_t>(count);
        offset += static_cast<std::uint64_t>(count);
    }
    return true;
}

} // namespace

std::vector<std::uint8_t> SignatureBlock::signedBytes() const {
    std::vector<std::uint8_t> out(blockMagic.begin(), blockMagic.end());
    appendRecord(out, identifierTag, bytesOf(identifier));
    if (teamIdentifier) {
        appendRecord(out, teamTag, bytesOf(*teamIdentifier));
    }
    appendRecord(out, digestTag, digest);
    if (infoPlist) {
        appendRecord(out, infoPlistTag, *infoPlist);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> SignatureBlock::encodeWithTrailer() const {
    if (!fieldsInBounds(*this)) {
        return std::nullopt;
    }
    auto out = signedBytes();
    if (signature) {
        appendRecord(out, signatureTag, *signature);
    }
    if (out.size() > maximumLength) {
        return std::nullopt;
    }
    appendLength(out, static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), trailerMagic.begin(), trailerMagic.end());
    return out;
}

std::optional<SignatureBlock> SignatureBlock::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > maximumLength || bytes.size() < blockMagic.size() ||
        std::memcmp(bytes.data(), blockMagic.data(), blockMagic.size()) != 0) {
        return std::nullopt;
    }
    SignatureBlock block;
    bool hasIdentifier = false;
    bool hasDigest = false;
    std::uint8_t lastTag = 0;
    std::size_t position = blockMagic.size();
    while (position < bytes.size()) {
        if (bytes.size() - position < 5) {
            return std::nullopt;
        }
        const std::uint8_t tag = bytes[position];
        const std::size_t length = readLength(bytes.data() + position + 1);
        position += 5;
        if (tag <= lastTag || tag > signatureTag || length > bytes.size() - position) {
            return std::nullopt;
        }
        lastTag = tag;
        const auto value = bytes.subspan(position, length);
        position += length;
        switch (tag) {
        case identifierTag:
            block.identifier.assign(value.begin(), value.end());
            hasIdentifier = true;
            break;
        case teamTag:
            block.teamIdentifier.emplace(value.begin(), value.end());
            break;
        case digestTag:
            if (value.size() != block.digest.size()) {
                return std::nullopt;
            }
            std::copy(value.begin(), value.end(), block.digest.begin());
            hasDigest = true;
            break;
        case infoPlistTag:
            block.infoPlist.emplace(value.begin(), value.end());
            break;
        case signatureTag:
            if (value.size() != Signature{}.size()) {
                return std::nullopt;
            }
            block.signature.emplace();
            std::copy(value.begin(), value.end(), block.signature->begin());
            break;
        }
    }
    if (!hasIdentifier || !hasDigest || !fieldsInBounds(block)) {
        return std::nullopt;
    }
    return block;
}

Outcome<AppendedSignature> readAppendedSignature(std::span<const std::uint8_t> file) {
    if (file.size() > maximumCodeSize) {
        return Outcome<AppendedSignature>::failure(Status::codeTooLarge);
    }
    if (file.size() < SignatureBlock::trailerLength) {
        return Outcome<AppendedSignature>::failure(Status::notSigned);
    }
    const auto trailer = file.last(SignatureBlock::trailerLength);
    const auto length = parseTrailer(trailer, file.size());
    if (!length) {
        return Outcome<AppendedSignature>::failure(length.status);
    }
    const auto signedLength = file.size() - SignatureBlock::trailerLength - *length;
    return located(file.subspan(signedLength, *length), signedLength);
}

Outcome<AppendedSignature> readAppendedSignature(int fileDescriptor) {
    struct stat status {};
    if (::fstat(fileDescriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return Outcome<AppendedSignature>::failure(Status::readFailed);
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > maximumCodeSize) {
        return Outcome<AppendedSignature>::failure(Status::codeTooLarge);
    }
    if (size < SignatureBlock::trailerLength) {
        return Outcome<AppendedSignature>::failure(Status::notSigned);
    }
    std::array<std::uint8_t, SignatureBlock::trailerLength> trailer{};
    if (!readFully(fileDescriptor, trailer.data(), trailer.size(), size - trailer.size())) {
        return Outcome<AppendedSignature>::failure(Status::readFailed);
    }
    const auto length = parseTrailer(trailer, size);
    if (!length) {
        return Outcome<AppendedSignature>::failure(length.status);
    }
    const auto signedLength = size - SignatureBlock::trailerLength - *length;
    std::vector<std::uint8_t> block(*length);
    if (!readFully(fileDescriptor, block.data(), block.size(), signedLength)) {
        return Outcome<AppendedSignature>::failure(Status::readFailed);
    }
    return located(block, signedLength);
}

} // namespace halvern::codesign
