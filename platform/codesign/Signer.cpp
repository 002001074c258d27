/*
 * Signs an executable or bundle. The path is resolved to the file that carries the signature, and
 * only that file's original bytes (those before any existing block) are kept and hashed into a new
 * SignatureBlock. With a key, the block's signed bytes get an Ed25519 signature; without one the
 * code is ad hoc. The original bytes, then the encoded block and trailer, go to an
 * AtomicFileStream that replaces the executable on commit.
 */
#include "platform/codesign/Signer.h"

#include "platform/codesign/SignatureBlock.h"
#include "platform/codesign/detail/Examination.h"
#include "platform/codesign/detail/FileDescriptor.h"
#include "platform/files/AtomicFileStream.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::codesign {
namespace {

struct Target {
    std::filesystem::path executable;
    std::optional<std::vector<std::uint8_t>> infoPlist;
};

// What signing `path` writes to: the file itself, or a bundle's main executable with the bundle's
// Info.plist to seal.
Outcome<Target> targetOf(const std::filesystem::path& path) {
    std::error_code error;
    // canonical follows symbolic links and fails for a missing path, so a link is signed as the
    // file it points to.
    const auto resolved = std::filesystem::canonical(path, error);
    if (error) {
        return Outcome<Target>::failure(Status::noSuchCode);
    }
    // When the type cannot be read, both checks report false and the result is noSuchCode.
    if (!std::filesystem::is_directory(resolved, error)) {
        if (!std::filesystem::is_regular_file(resolved, error)) {
            return Outcome<Target>::failure(Status::noSuchCode);
        }
        return {Status::success, Target{resolved, std::nullopt}};
    }
    auto main = detail::bundleExecutable(resolved);
    if (!main) {
        return Outcome<Target>::failure(Status::noSuchCode);
    }
    return {Status::success, Target{std::move(main->executable), std::move(main->infoPlist)}};
}

} // namespace

Status signCode(const std::filesystem::path& path, const SigningIdentity& identity,
                const std::optional<SigningKey>& key) {
    // Checked before any file is touched: fieldsInBounds would also reject a team in a block with
    // no signature, but only after the whole file had been hashed.
    if (identity.teamIdentifier && !key) {
        return Status::invalidArgument;
    }
    const auto target = targetOf(path);
    if (!target) {
        return target.status;
    }
    const auto& executable = target->executable;
    detail::FileDescriptor source(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!source.valid() || ::fstat(source.get(), &status) != 0) {
        return Status::readFailed;
    }
    // Re-signing replaces the old block: only the original bytes are kept.
    auto originalLength = static_cast<std::uint64_t>(status.st_size);
    // Example: a 1000-byte file holding a 200-byte block keeps 1000 - 20 - 200 = 780 original
    // bytes. An unsigned file keeps all of its bytes, but a malformed, oversized or unreadable
    // signature stops signing instead of being treated as part of the code.
    const auto existing = readAppendedSignature(source.get());
    if (existing) {
        originalLength = existing->signedLength;
    } else if (existing.status != Status::notSigned) {
        return existing.status;
    }

    SignatureBlock block;
    block.identifier = identity.identifier;
    block.teamIdentifier = identity.teamIdentifier;
    block.infoPlist = target->infoPlist;
    // The digest and the copy below both read through this one descriptor, so the bytes hashed are
    // the bytes written even if the path is replaced meanwhile.
    const auto digest = detail::digestOfPrefix(source.get(), originalLength);
    if (!digest) {
        return Status::readFailed;
    }
    block.digest = *digest;
    if (key) {
        // signedBytes stops before the signature record, so the signature covers every byte of the
        // block written ahead of it.
        const auto signature = key->sign(block.signedBytes());
        if (!signature) {
            return Status::keyFailed;
        }
        block.signature = *signature;
    }
    // Fails for an identifier over 4096 bytes or with a NUL, a team over 256 bytes, or a block
    // over 2 MiB.
    const auto appended = block.encodeWithTrailer();
    if (!appended) {
        return Status::invalidArgument;
    }

    // A new file put in place whole: a running copy keeps its own, and no reader ever sees a
    // half-written signature.
    files::AtomicFileStream output(executable);
    // Copies exactly the originalLength bytes that were hashed, chunk by chunk, dropping the old
    // block and trailer.
    const bool copied =
        detail::readPrefix(source.get(), originalLength, [&](std::span<const std::uint8_t> chunk) {
            output.append(chunk);
            return true;
        });
    if (!copied) {
        return Status::writeFailed;
    }
    output.append(*appended);
    return output.commit() ? Status::success : Status::writeFailed;
}

} // namespace halvern::codesign
