#pragma once

#include <memory>

#include "platform/codesign/AuditToken.h"
#include "platform/codesign/ExecutableFile.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/SigningInformation.h"
#include "platform/codesign/StaticCode.h"
#include "platform/codesign/Status.h"
#include "platform/codesign/ValidityFlags.h"
#include "platform/files/FileVersion.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace halvern::codesign {

namespace detail {
struct TokenProcess;
}

// Running code: one process instance, named by its audit token. Every operation first confirms
// that the live process is still that instance (same pid version), and fails with noSuchGuest once
// it is not. A process that runs a dynamic loader is no guest (programUnknown): the program the loader
// runs cannot be told. Its file is named only by a path of this process's own view of the files (see
// detail/LocalPath.h), never by the one the process's namespace gives it. Immutable; may be used from any
// thread.
class Code {
public:
    // The code running as the process the token names; noSuchGuest when no live process matches.
    static Outcome<Code> guestWithAuditToken(const AuditToken& token);
    // The same, holding the process's executable as it is opened here: every operation reads that file,
    // also once the process has ended or exec'd, instead of confirming the live process again. For judging
    // what a process that acted ran, however short-lived it was.
    // `runs`, when given, is the file the process was seen to run: a process that runs another file (one of
    // another file system with the same inode number) is no guest. With `runs`, a process that has exited is
    // held by the program the kernel recorded it exec'd (see RecordedPrograms.h), when that is still that very
    // file.
    static Outcome<Code> heldGuestWithAuditToken(const AuditToken& token, const std::optional<ExecutableFile>& runs = {});

    const AuditToken& auditToken() const { return token; }

    // Running validity: the static validity of the file the process runs now (/proc/<pid>/exe),
    // which must not have been deleted or replaced since; then the requirement, when given.
    Status checkValidity(ValidityFlags flags, const Requirement* requirement = nullptr) const;

    // The code's location here: the bundle directory when the process runs a bundle's main executable
    // (as its signature says), else the executable file; codeNotLocated when no path here names the file.
    Outcome<std::filesystem::path> path() const;

    // The on-disk code at path().
    Outcome<StaticCode> staticCode() const;

    // The path the process's own view of the files gives the file it runs (what its exe link reads): for
    // messages about the process only, as the process chooses it and it names nothing here by itself.
    Outcome<std::filesystem::path> pathAsTheProcessSeesIt() const;

    // The running executable's signature with the result of the running validity check; its main
    // executable is the file's path here, absent when none names it.
    Outcome<SigningInformation> signingInformation() const;

    // The status (fstat) of the executable file the process runs, as opened here: which file it is, and when it
    // last changed.
    Outcome<struct stat> executableStatus() const;

    // The version (see files::FileVersion) of the executable file the process runs, as opened here; readFailed
    // where it names no one file (on FUSE).
    Outcome<files::FileVersion> executableVersion() const;

    // Where the executable file lies here (see detail/LocalPath.h), as a place every process of that file is
    // judged alike by: its own path, not the bundle around it, and the mount that holds it.
    struct Location {
        std::filesystem::path path;
        std::uint64_t mount = 0;        // the mount here that holds it: its unique id, where the kernel gives one
        bool runsSetUserId = false;     // that mount runs set-user-ID programs, as only one root made does
    };
    // codeNotLocated when no path here names the file, it was deleted since the process started it, or the path no
    // longer leads, through no symbolic link, to that very file unchanged.
    Outcome<Location> executableLocation() const;

    // Whether the process runs in this process's user namespace. In one of its own, any program may have had
    // the kernel name another file as the one it runs (prctl PR_SET_MM_MAP), and no process can leave such a
    // namespace for the one above: asked after the executable was opened, a process that named the file
    // judged is seen to be in one. False once the process has ended, and for one held by its recorded
    // program.
    bool runsInThisUserNamespace() const;

private:
    explicit Code(const AuditToken& token) : token(token) {}
    // The process's folder and executable: the ones held, else opened now.
    Outcome<std::shared_ptr<const detail::TokenProcess>> process() const;

    AuditToken token;
    std::shared_ptr<const detail::TokenProcess> held;
};

} // namespace halvern::codesign
