/*
 * Resolves an audit token to a detail::TokenProcess: the process's folder and running executable
 * as opened here, taken from the object if it holds one, else reopened through openTokenProcess.
 * Reopening fails once the token names no live instance, and each query passes that failure status
 * through unchanged. Validity and signing information examine the opened executable file itself,
 * with the bundle found from its signature and local path; a deleted executable is not hashed and
 * is never reported as valid. executableLocation reopens the local path and accepts it only while
 * it leads to the very file being run, unchanged.
 */
#include "platform/codesign/Code.h"

#include "platform/codesign/ProgramStart.h"
#include "platform/codesign/detail/Examination.h"
#include "platform/codesign/detail/LocalPath.h"
#include "platform/codesign/detail/Process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace halvern::codesign {
namespace {

// A mount's id that no later mount takes (Linux 6.8); older kernels give the id a mount may reuse.
#ifdef STATX_MNT_ID_UNIQUE
constexpr unsigned mountIdUnique = STATX_MNT_ID_UNIQUE;
#else
constexpr unsigned mountIdUnique = 0x4000U;
#endif

// The bundle the executable is the main executable of, by where it lies here: the path the process's own view
// gives it could point into any bundle.
std::optional<std::filesystem::path> bundleOf(const detail::RunningExecutable& executable) {
    // A bundle is found only from a local path and an appended signature; without either, the
    // executable stands alone.
    if (!executable.localPath) {
        return std::nullopt;
    }
    const auto signature = readAppendedSignature(executable.file.get());
    if (!signature) {
        return std::nullopt;
    }
    return detail::bundleOfExecutable(*executable.localPath, signature->block);
}

// A deleted or replaced executable is not valid whatever its bytes are: they are not hashed.
ValidityFlags flagsFor(const detail::RunningExecutable& executable, ValidityFlags flags) {
    // Deletion adds doNotValidateExecutable and keeps every flag the caller gave.
    return executable.deleted ? flags | ValidityFlags::doNotValidateExecutable : flags;
}

} // namespace

Outcome<Code> Code::guestWithAuditToken(const AuditToken& token) {
    // The opened process serves only as a check and is dropped here; each later call reopens it
    // through process().
    const auto process = detail::openTokenProcess(token);
    if (!process) {
        return Outcome<Code>::failure(process.status);
    }
    return {Status::success, Code(token)};
}

Outcome<Code> Code::heldGuestWithAuditToken(const AuditToken& token, const std::optional<ExecutableFile>& runs) {
    auto process = detail::openTokenProcess(token, runs);
    // A process that has exited (as one that sends a datagram and exits at once) is judged by what the kernel
    // recorded it ran, where that is the very file it saw.
    if (!process && process.status == Status::noSuchGuest && runs) {
        process = detail::openRecordedProgram(token, *runs);
    }
    if (!process) {
        return Outcome<Code>::failure(process.status);
    }
    Code code(token);
    // The held process is shared as const, so copies of this Code read the same opened folder and
    // executable.
    code.held = std::make_shared<const detail::TokenProcess>(std::move(*process.value));
    return {Status::success, std::move(code)};
}

Outcome<std::shared_ptr<const detail::TokenProcess>> Code::process() const {
    using Process = std::shared_ptr<const detail::TokenProcess>;
    // A held process is returned without confirming the live process again.
    if (held) {
        return {Status::success, held};
    }
    auto opened = detail::openTokenProcess(token);
    if (!opened) {
        return Outcome<Process>::failure(opened.status);
    }
    return {Status::success, std::make_shared<const detail::TokenProcess>(std::move(*opened.value))};
}

Status Code::checkValidity(ValidityFlags flags, const Requirement* requirement) const {
    const auto process = this->process();
    if (!process) {
        return process.status;
    }
    const auto& executable = (*process)->executable;
    const auto examination =
        detail::examine(executable.file.get(), bundleOf(executable), flagsFor(executable, flags));
    // An executable that passes examination but was deleted is reported as codeDeleted. Any
    // failure from the examination is kept, so it takes precedence over deletion; judged then
    // applies the requirement when one is given.
    const auto validity = executable.deleted && examination.validity == Status::success
                              ? Status::codeDeleted
                              : examination.validity;
    return detail::judged(validity, examination, requirement);
}

Outcome<std::filesystem::path> Code::path() const {
    const auto process = this->process();
    if (!process) {
        return Outcome<std::filesystem::path>::failure(process.status);
    }
    const auto& executable = (*process)->executable;
    if (!executable.localPath) {
        return Outcome<std::filesystem::path>::failure(Status::codeNotLocated);
    }
    // The bundle directory when one is found, otherwise the executable file's own local path.
    return {Status::success, bundleOf(executable).value_or(*executable.localPath)};
}

Outcome<std::filesystem::path> Code::pathAsTheProcessSeesIt() const {
    const auto process = this->process();
    if (!process) {
        return Outcome<std::filesystem::path>::failure(process.status);
    }
    return {Status::success, (*process)->executable.path};
}

Outcome<StaticCode> Code::staticCode() const {
    const auto codePath = path();
    if (!codePath) {
        return Outcome<StaticCode>::failure(codePath.status);
    }
    return StaticCode::createWithPath(*codePath);
}

Outcome<SigningInformation> Code::signingInformation() const {
    const auto process = this->process();
    if (!process) {
        return Outcome<SigningInformation>::failure(process.status);
    }
    const auto& executable = (*process)->executable;
    const auto examination = detail::examine(executable.file.get(), bundleOf(executable),
                                             flagsFor(executable, ValidityFlags::none));
    // Only an unreadable signature fails the call. Any other signature or validity outcome is
    // carried inside the returned information.
    if (examination.signature.status == Status::readFailed) {
        return Outcome<SigningInformation>::failure(Status::readFailed);
    }
    const auto validity = executable.deleted && examination.validity == Status::success
                              ? Status::codeDeleted
                              : examination.validity;
    return {Status::success, detail::signingInformation(examination, executable.localPath, validity)};
}

Outcome<struct stat> Code::executableStatus() const {
    const auto process = this->process();
    if (!process) {
        return Outcome<struct stat>::failure(process.status);
    }
    struct stat status {};
    // fstat works on the opened descriptor, so it describes the file being run, not whatever lies
    // at its path now.
    if (::fstat((*process)->executable.file.get(), &status) != 0) {
        return Outcome<struct stat>::failure(Status::readFailed);
    }
    return {Status::success, status};
}

Outcome<files::FileVersion> Code::executableVersion() const {
    const auto process = this->process();
    if (!process) {
        return Outcome<files::FileVersion>::failure(process.status);
    }
    auto version = files::versionOf((*process)->executable.file.get());
    if (!version) {
        return Outcome<files::FileVersion>::failure(Status::readFailed);
    }
    return {Status::success, std::move(*version)};
}

Outcome<Code::Location> Code::executableLocation() const {
    const auto process = this->process();
    if (!process) {
        return Outcome<Location>::failure(process.status);
    }
    const auto& executable = (*process)->executable;
    const auto notLocated = [] { return Outcome<Location>::failure(Status::codeNotLocated); };
    // A deleted executable has no path left that leads to it.
    if (!executable.localPath || executable.deleted) {
        return notLocated();
    }
    // Read through the path once, so that what it says is of one file, and then compared with the file run.
    const detail::FileDescriptor here = detail::openWithoutLinks(executable.localPath->string());
    struct statx found {};
    struct statx running {};
    struct statfs mounted {};
    // Requests the mount id in its unique form alongside the reusable one, for kernels that give
    // it.
    constexpr unsigned wanted = STATX_BASIC_STATS | STATX_MNT_ID | mountIdUnique;
    // The call fails unless the kernel reported some mount id, so the location's mount field never
    // holds an unfilled value.
    if (!here.valid() || ::statx(here.get(), "", AT_EMPTY_PATH, wanted, &found) != 0 ||
        ::statx(executable.file.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &running) != 0 ||
        ::fstatfs(here.get(), &mounted) != 0 || (found.stx_mask & (STATX_MNT_ID | mountIdUnique)) == 0) {
        return notLocated();
    }
    const auto same = [](const statx_timestamp& a, const statx_timestamp& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    // Device, inode and change time must all match. A file rewritten in place keeps its inode but
    // gets a new ctime, so it is rejected.
    if (found.stx_dev_major != running.stx_dev_major || found.stx_dev_minor != running.stx_dev_minor ||
        found.stx_ino != running.stx_ino || !same(found.stx_ctime, running.stx_ctime)) {
        return notLocated();
    }
    // The mount runs set-user-ID programs when its flags lack ST_NOSUID.
    return {Status::success, Location{*executable.localPath, found.stx_mnt_id, (mounted.f_flags & ST_NOSUID) == 0}};
}

bool Code::runsInThisUserNamespace() const {
    const auto process = this->process();
    // The folder was opened for the instance the token names: it tells that process's namespace or nothing.
    return process && (*process)->folder.valid() && sameUserNamespace((*process)->folder.get());
}

} // namespace halvern::codesign
