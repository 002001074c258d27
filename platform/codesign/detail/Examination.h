#pragma once

#include "platform/codesign/Requirement.h"
#include "platform/codesign/SignatureBlock.h"
#include "platform/codesign/SigningInformation.h"
#include "platform/codesign/Status.h"
#include "platform/codesign/ValidityFlags.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace halvern::codesign::detail {

// A bundle's main executable, Contents/MacOS/<CFBundleExecutable>, and the Info.plist that names
// it: when the Info.plist names a plain file name (so that the path cannot lead out of the bundle)
// and that is a regular file.
struct BundleExecutable {
    std::filesystem::path executable;
    std::vector<std::uint8_t> infoPlist;
};

std::optional<BundleExecutable> bundleExecutable(const std::filesystem::path& bundle);

// Reads the first `length` bytes of an open file in chunks of at most a megabyte and hands each to
// `consume`; false when the file is shorter, a read fails or `consume` returns false.
bool readPrefix(int file, std::uint64_t length,
                const std::function<bool(std::span<const std::uint8_t>)>& consume);

// The SHA-256 of the first `length` bytes of an open file. Results are remembered per file
// version (device, inode, size, modification and change times) for files that have not changed in
// the last seconds, so that code checked on every connection is hashed once, not each time.
std::optional<SignatureBlock::Digest> digestOfPrefix(int file, std::uint64_t length);

// The bundle whose main executable `executable` is, when its signature carries an Info.plist that
// names it and it sits at `<bundle>/Contents/MacOS/<CFBundleExecutable>`.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable,
                                                        const SignatureBlock& block);

// One look at a signed file: its signature, the anchor that verified it and its validity.
struct Examination {
    Outcome<AppendedSignature> signature;
    Anchor anchor = Anchor::none;
    Status validity = Status::notSigned;
};

// Examines the open executable `file`, the main executable of `bundle` when there is one.
Examination examine(int file, const std::optional<std::filesystem::path>& bundle, ValidityFlags flags);

// The validity, then the requirement when one is given.
Status judged(Status validity, const Examination& examination, const Requirement* requirement);

// The signing information of an examination, with the validity it found; the main executable where a path
// names it.
SigningInformation signingInformation(const Examination& examination,
                                      const std::optional<std::filesystem::path>& mainExecutable, Status validity);

} // namespace halvern::codesign::detail
