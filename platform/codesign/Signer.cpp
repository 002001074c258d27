#include "platform/codesign/Signer.h"

#include "platform/codesign/SignatureBlock.h"
#include "platform/codesign/detail/Examination.h"
#include "platform/codesign/detail/FileDescriptor.h"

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
    const auto resolved = std::filesystem::canonical(path, error);
    if (error) {
        return Outcome<Target>::failure(Status::noSuchCode);
    }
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

bool writeAll(int file, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const auto count = ::write(file, data, length);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        data += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

// Copies the first `length` bytes of `source` to `destination`.
bool copyPrefix(int source, int destination, std::uint64_t length) {
    std::vector<std::uint8_t> buffer(1024 * 1024);
    std::uint64_t offset = 0;
    while (offset < length) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
        const auto count = ::pread(source, buffer.data(), wanted, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || !writeAll(destination, buffer.data(), static_cast<std::size_t>(count))) {
            return false;
        }
        offset += static_cast<std::uint64_t>(count);
    }
    return true;
}

} // namespace

Status signCode(const std::filesystem::path& path, const SigningIdentity& identity,
                const std::optional<SigningKey>& key) {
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
    const auto digest = detail::digestOfPrefix(source.get(), originalLength);
    if (!digest) {
        return Status::readFailed;
    }
    block.digest = *digest;
    if (key) {
        const auto signature = key->sign(block.signedBytes());
        if (!signature) {
            return Status::keyFailed;
        }
        block.signature = *signature;
    }
    const auto appended = block.encodeWithTrailer();
    if (!appended) {
        return Status::invalidArgument;
    }

    // A new file renamed over the old one: a running copy keeps its own, and no reader ever sees
    // a half-written signature.
    auto temporary = executable.string() + ".signing-XXXXXX";
    detail::FileDescriptor output(::mkstemp(temporary.data()));
    if (!output.valid()) {
        return Status::writeFailed;
    }
    const bool written = ::fchmod(output.get(), status.st_mode & 07777) == 0 &&
                         copyPrefix(source.get(), output.get(), originalLength) &&
                         writeAll(output.get(), appended->data(), appended->size()) &&
                         ::fsync(output.get()) == 0 && ::rename(temporary.c_str(), executable.c_str()) == 0;
    if (!written) {
        ::unlink(temporary.c_str());
        return Status::writeFailed;
    }
    return Status::success;
}

} // namespace halvern::codesign
