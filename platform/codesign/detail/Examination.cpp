/*
 * Checks a file that carries an appended signature and reports what was found. examine reads the
 * signature, then refuses files served through FUSE, verifies the signature against the trust
 * store, compares the bundle's Info.plist with the signed copy, and finally compares the SHA-256
 * of the signed prefix with the signed digest; it stops at the first check that fails. judged then
 * applies an optional requirement to a successful examination. signingInformation turns the
 * examination into reported facts, including a designated requirement built from the identifier,
 * the anchor and the team. Prefix digests go through one process-wide cache, keyed by file version
 * and guarded by a single mutex, so a file that has not changed is read once across repeated
 * checks.
 */
#include "platform/codesign/detail/Examination.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include "platform/codesign/InfoDictionary.h"
#include "platform/codesign/TrustStore.h"
#include "platform/codesign/detail/OpenSsl.h"
#include "platform/codesign/detail/RequirementText.h"
#include "platform/files/BoundedRead.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <linux/magic.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <tuple>
#include <unistd.h>

namespace halvern::codesign::detail {
namespace {

using FileVersion =
    std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::uint64_t>;

// Once the cache holds this many versions, it is emptied entirely before the next entry is added,
// so it never holds more than 256 entries.
constexpr std::size_t digestCacheCapacity = 256;

std::mutex digestCacheLock;
// The key is the whole FileVersion, prefix length included, so one file hashed to two different
// lengths keeps two separate entries.
std::map<FileVersion, SignatureBlock::Digest> digestCache; // guarded by digestCacheLock

// Returns nothing when the OpenSSL context cannot be created or initialised, when readPrefix stops
// early, or when the final size differs from SignatureBlock::Digest's size. It never touches the
// cache.
std::optional<SignatureBlock::Digest> hashPrefix(int file, std::uint64_t length) {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    const bool hashed = readPrefix(file, length, [&](std::span<const std::uint8_t> chunk) {
        return EVP_DigestUpdate(context.get(), chunk.data(), chunk.size()) == 1;
    });
    SignatureBlock::Digest digest{};
    unsigned int size = 0;
    if (!hashed || EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

std::optional<std::vector<std::uint8_t>> readInfoPlist(const std::filesystem::path& bundle) {
    // The read is bounded by maximumInfoPlistLength, and examine compares these bytes with the
    // signed copy byte for byte.
    return files::readRegularFile(bundle / "Contents" / "Info.plist", SignatureBlock::maximumInfoPlistLength);
}

// Writes lower-case hex, two digits per byte, high nibble first: the byte 0xA7 gives "a7", and an
// empty span gives an empty string.
std::string hexadecimal(std::span<const std::uint8_t> bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

// Anchored code is designated by its identifier, anchor and team. Ad hoc code has no anchor to
// designate, and so no designated requirement.
std::optional<Requirement> designatedRequirement(const SignatureBlock& block, Anchor anchor) {
    if (anchor == Anchor::none) {
        return std::nullopt;
    }
    auto text = "identifier " + quotedText(block.identifier);
    // Platform code gets the plain apple anchor. Any other anchor gets apple generic, and when the
    // block names a team, a clause that requires the leaf certificate's subject OU to equal the
    // quoted team identifier.
    if (anchor == Anchor::platform) {
        text += " and anchor apple";
    } else {
        text += " and anchor apple generic";
        if (block.teamIdentifier) {
            text += " and certificate leaf[subject.OU] = " + quotedText(*block.teamIdentifier);
        }
    }
    return Requirement::createWithString(text);
}

// Uses fstat on the descriptor already open, so the version describes the very file being hashed.
// When fstat fails there is no version, which digestOfPrefix and then examine report as a failed
// read.
std::optional<FileVersion> versionOf(int file, std::uint64_t length) {
    struct stat status {};
    if (::fstat(file, &status) != 0) {
        return std::nullopt;
    }
    return FileVersion{
        status.st_dev,          status.st_ino,         status.st_size,         status.st_mtim.tv_sec,
        status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec, length};
}

// Whether a file last changed long enough ago that any later change gets another change time:
// times are kept in coarse ticks, and a file rewritten in place within the tick of its last change
// would otherwise look unchanged.
bool settled(const FileVersion& version) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Index 5 is the change time in seconds. A file changed at second 100 is settled from second
    // 102 on; at second 101 the test is 100 < 100, which is false. If clock_gettime fails, now
    // stays zero, so no file counts as settled.
    return std::get<5>(version) < static_cast<std::int64_t>(now.tv_sec) - 1;
}

} // namespace

// A length of zero reads nothing and succeeds. A read that returns 0 before length is reached
// means the file is shorter, and the call fails. Interrupted reads are retried at the same offset.
// Every read uses pread at an explicit offset, so the descriptor's own position is neither used
// nor moved.
bool readPrefix(int file, std::uint64_t length,
                const std::function<bool(std::span<const std::uint8_t>)>& consume) {
    // Chunks of at most 1 MiB, in a buffer no larger than the prefix and never cleared first: most
    // signed files are small, and filling a large buffer with zeros cost more than hashing them.
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(1024 * 1024, length));
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::uint64_t offset = 0;
    while (offset < length) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, length - offset));
        const auto count = ::pread(file, buffer.get(), wanted, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || !consume(std::span(buffer.get(), static_cast<std::size_t>(count)))) {
            return false;
        }
        offset += static_cast<std::uint64_t>(count);
    }
    return true;
}

// Yields nothing when the Info.plist is missing or unreadable, when CFBundleExecutable is missing,
// or when the name is empty, "." or "..", or holds a slash or a NUL, any of which could lead out
// of Contents/MacOS. The Info.plist bytes that were read are returned together with the path.
std::optional<BundleExecutable> bundleExecutable(const std::filesystem::path& bundle) {
    auto infoPlist = readInfoPlist(bundle);
    const auto dictionary = infoPlist ? InfoDictionary::read(*infoPlist) : std::nullopt;
    const auto name = dictionary ? dictionary->text("CFBundleExecutable") : std::nullopt;
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
        name->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    auto executable = bundle / "Contents" / "MacOS" / *name;
    std::error_code error;
    // An error while checking counts the same as not being a regular file.
    if (!std::filesystem::is_regular_file(executable, error)) {
        return std::nullopt;
    }
    return BundleExecutable{std::move(executable), std::move(*infoPlist)};
}

std::optional<SignatureBlock::Digest> digestOfPrefix(int file, std::uint64_t length) {
    // The version is taken before hashing and again after. A digest is cached only when both
    // versions agree and the file is settled, so a file changed while it was read, or changed
    // within the last tick, never enters the cache. A cache hit returns without reading the file
    // at all.
    const auto before = versionOf(file, length);
    if (!before) {
        return std::nullopt;
    }
    {
        const std::lock_guard lock(digestCacheLock);
        if (const auto found = digestCache.find(*before); found != digestCache.end()) {
            return found->second;
        }
    }
    const auto digest = hashPrefix(file, length);
    if (digest && versionOf(file, length) == before && settled(*before)) {
        const std::lock_guard lock(digestCacheLock);
        if (digestCache.size() >= digestCacheCapacity) {
            digestCache.clear();
        }
        digestCache.emplace(*before, *digest);
    }
    return digest;
}

// For /Apps/A.app/Contents/MacOS/A with a signed CFBundleExecutable of "A", this yields
// /Apps/A.app. A block without an Info.plist, a different name or other folder names yield
// nothing. Only path text is compared; nothing on disk is read.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable,
                                                        const SignatureBlock& block) {
    if (!block.infoPlist) {
        return std::nullopt;
    }
    const auto dictionary = InfoDictionary::read(*block.infoPlist);
    const auto name = dictionary ? dictionary->text("CFBundleExecutable") : std::nullopt;
    const auto macOS = executable.parent_path();
    const auto contents = macOS.parent_path();
    if (!name || executable.filename() != *name || macOS.filename() != "MacOS" ||
        contents.filename() != "Contents") {
        return std::nullopt;
    }
    return contents.parent_path();
}

// validity records the first check that fails and is success only when every enabled check passes.
// anchor stays none for ad hoc code.
Examination examine(int file, const std::optional<std::filesystem::path>& bundle, ValidityFlags flags) {
    Examination examination;
    examination.signature = readAppendedSignature(file);
    if (!examination.signature) {
        examination.validity = examination.signature.status;
        return examination;
    }
    const auto& [block, signedLength] = *examination.signature.value;
    // A file system a process serves (FUSE) may show a reader other bytes than the kernel maps to run: the
    // signature it shows vouches for nothing that runs.
    struct statfs volume {};
    if (::fstatfs(file, &volume) != 0 || volume.f_type == FUSE_SUPER_MAGIC) {
        examination.validity = Status::codeServed;
        return examination;
    }
    // Only signed blocks are verified. An ad hoc block skips this step and keeps Anchor::none.
    if (block.signature) {
        examination.anchor =
            TrustStore::load().verify(block.signedBytes(), *block.signature, block.teamIdentifier);
        if (examination.anchor == Anchor::none) {
            examination.validity = Status::untrustedSignature;
            return examination;
        }
    }
    // Hashing the executable is the one costly step: everything cheaper is decided first.
    if (bundle && !contains(flags, ValidityFlags::doNotValidateResources)) {
        // Fails as resourceModified when the signature carries no Info.plist, or when the bundle's
        // Info.plist is missing, unreadable or differs in any byte.
        if (!block.infoPlist || readInfoPlist(*bundle) != block.infoPlist) {
            examination.validity = Status::resourceModified;
            return examination;
        }
    }
    if (!contains(flags, ValidityFlags::doNotValidateExecutable)) {
        // Goes through the digest cache and hashes exactly signedLength bytes. A failed stat or
        // read is reported as readFailed rather than as a digest mismatch.
        const auto digest = digestOfPrefix(file, signedLength);
        if (!digest) {
            examination.validity = Status::readFailed;
            return examination;
        }
        if (*digest != block.digest) {
            examination.validity = Status::digestMismatch;
            return examination;
        }
    }
    examination.validity = Status::success;
    return examination;
}

Status judged(Status validity, const Examination& examination, const Requirement* requirement) {
    // A failed validity is returned unchanged and no requirement is consulted. With no
    // requirement, success stays success. A requirement sees only the identifier, the team and the
    // anchor.
    if (validity != Status::success) {
        return validity;
    }
    if (requirement) {
        const auto& block = examination.signature.value->block;
        const SignatureFacts facts{block.identifier, block.teamIdentifier, examination.anchor};
        if (!requirement->isSatisfiedBy(facts)) {
            return Status::requirementFailed;
        }
    }
    return Status::success;
}

SigningInformation signingInformation(const Examination& examination,
                                      const std::optional<std::filesystem::path>& mainExecutable, Status validity) {
    SigningInformation information;
    information.mainExecutable = mainExecutable;
    information.validity = validity;
    // Without a signature, only the main executable and the validity are filled in.
    if (!examination.signature) {
        return information;
    }
    const auto& block = examination.signature.value->block;
    information.identifier = block.identifier;
    information.teamIdentifier = block.teamIdentifier;
    information.infoPlist = block.infoPlist;
    information.digest = hexadecimal(block.digest);
    // A block with no signature is ad hoc. Its anchor is none, so designatedRequirement yields
    // nothing for it.
    information.isAdHoc = !block.signature;
    information.anchor = examination.anchor;
    information.designatedRequirement = designatedRequirement(block, examination.anchor);
    return information;
}

} // namespace halvern::codesign::detail
