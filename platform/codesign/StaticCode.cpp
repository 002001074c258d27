/*
 * Opens code on disk by path and checks it. createWithPath resolves links, treats a directory as a
 * bundle through its main executable, and lets a regular file whose appended signature names its
 * bundle stand for that bundle. checkValidity and signingInformation each reopen the executable
 * through openFile and run a fresh examination, passing the bundle directory only for bundle code,
 * so nothing read is kept between calls. openFile gives an invalid descriptor for anything but a
 * regular file.
 */
#include "platform/codesign/StaticCode.h"

#include "platform/codesign/detail/Examination.h"
#include "platform/codesign/detail/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace halvern::codesign {
namespace {

// Without waiting: a file under a lease, or a FIFO put in its place, cannot hold a lookup up.
detail::FileDescriptor openFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps open from waiting, and fstat then checks the type of the object actually
    // opened rather than the path.
    detail::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (file.valid() && (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
        return detail::FileDescriptor();
    }
    return file;
}

} // namespace

Outcome<StaticCode> StaticCode::createWithPath(const std::filesystem::path& path) {
    std::error_code error;
    // canonical fails for a path that does not exist, so a missing file ends as noSuchCode here.
    const auto resolved = std::filesystem::canonical(path, error);
    if (error) {
        return Outcome<StaticCode>::failure(Status::noSuchCode);
    }
    if (std::filesystem::is_directory(resolved, error)) {
        auto main = detail::bundleExecutable(resolved);
        if (!main) {
            return Outcome<StaticCode>::failure(Status::noSuchCode);
        }
        return {Status::success, StaticCode(resolved, std::move(main->executable), true)};
    }
    if (!std::filesystem::is_regular_file(resolved, error)) {
        return Outcome<StaticCode>::failure(Status::noSuchCode);
    }
    // A bundle's main executable, given by its own path, stands for its bundle.
    const auto file = openFile(resolved);
    // An unreadable or unsigned file still succeeds as plain, unbundled code; the later checks
    // report it.
    if (file.valid()) {
        const auto signature = readAppendedSignature(file.get());
        if (signature) {
            if (auto bundle = detail::bundleOfExecutable(resolved, signature->block)) {
                return {Status::success, StaticCode(*bundle, resolved, true)};
            }
        }
    }
    return {Status::success, StaticCode(resolved, resolved, false)};
}

Status StaticCode::checkValidity(ValidityFlags flags, const Requirement* requirement) const {
    const auto file = openFile(executablePath);
    if (!file.valid()) {
        return Status::readFailed;
    }
    const auto bundlePath = bundle ? std::optional(codePath) : std::nullopt;
    const auto examination = detail::examine(file.get(), bundlePath, flags);
    return detail::judged(examination.validity, examination, requirement);
}

std::optional<SigningInformation> StaticCode::signingInformation(ValidityFlags flags) const {
    const auto file = openFile(executablePath);
    if (!file.valid()) {
        return std::nullopt;
    }
    const auto bundlePath = bundle ? std::optional(codePath) : std::nullopt;
    const auto examination = detail::examine(file.get(), bundlePath, flags);
    // Only a failed read gives nothing; a malformed or untrusted signature still yields its
    // information, carrying that validity.
    if (examination.signature.status == Status::readFailed) {
        return std::nullopt;
    }
    return detail::signingInformation(examination, executablePath, examination.validity);
}

} // namespace halvern::codesign
