#pragma once

#include "extension/identity/ExpiringIdentityCache.h"
#include "extension/identity/ProcessIdentityResolution.h"
#include "shared/ownership/ApplicationOwner.h"
#include "shared/ownership/ProcessOwnershipEvidence.h"
#include "platform/codesign/AuditToken.h"
#include "platform/codesign/Code.h"
#include "platform/files/FileVersion.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

// Who the programs looked up are, remembered under everything the answer depends on, so that the next process of
// a program is known without its code being read and checked again. The answer for a process depends on the file
// it runs (its bytes: named by the file's version, see files::FileVersion), the path here that names that file
// (and the files along and around it), the confirmed owners the user chose, and, for safety's sake, the process's
// credentials. A program is remembered only where nothing else a user controls can change the answer while those
// stay the same:
// - its path leads here, through no symbolic link, to that very file unchanged, on a mount that runs
//   set-user-ID programs: one root made (what a user mounts, by FUSE, from an image or a removable medium, or in a
//   namespace of its own, is mounted without them, and its maker decides inode numbers and times);
// - no application bundle lies around it (its owner would then depend on the bundle's files too);
// - the file last changed a while ago, since a file system whose times are coarse may give a change in the same
//   tick the same change time;
// - its file and path were the same before the lookup as after.
// An answer is given back only while every confirmed owner the lookup asked about is still the same, and for a
// while (the trust store, a catalogue or a signature's anchor may change: then it is looked up anew). Failures are
// never remembered. Bounded: the least recently used answers go first. Used by several lookups at once.
class ProgramIdentityMemory {
public:
    static constexpr std::int64_t capacity = 1024;
    static constexpr double lifetime = 120;    // seconds of system uptime
    static constexpr double settlingTime = 2;  // seconds since the file last changed

    // What decides who a process is.
    struct Program {
        files::FileVersion file;
        std::string path; // where the file lies here
        std::uint64_t mount = 0;
        std::uint32_t realUserId = 0;
        std::uint32_t effectiveUserId = 0;
        std::uint32_t realGroupId = 0;
        std::uint32_t effectiveGroupId = 0;

        friend bool operator==(const Program&, const Program&) = default;
    };
    struct ProgramHash {
        std::size_t operator()(const Program& program) const;
    };

    using ConfirmedOwnerLookup =
        std::function<std::optional<ApplicationOwner>(const ProcessOwnershipEvidence&)>;
    // A confirmed owner a lookup asked about, and the answer.
    struct Consulted {
        ProcessOwnershipEvidence evidence;
        std::optional<ApplicationOwner> owner;
    };

    // The program the process behind `guest` runs, with the credentials `token` names, when who it is may be
    // remembered (see above); nothing otherwise. `wallNow`: seconds since 1970, which file times count.
    static std::optional<Program> programOf(const codesign::Code& guest, const codesign::AuditToken& token,
                                            double wallNow);

    // The answer remembered for the program, while the confirmed owners it asked about answer the same; its
    // ownership candidate seen now (`referenceNow`, seconds since 2001), as a lookup now would see it.
    std::optional<ProcessIdentityResolution> find(const Program& program, const ConfirmedOwnerLookup& confirmedOwner,
                                                  double now, double referenceNow);
    void remember(const Program& program, const ProcessIdentityResolution& resolution,
                  std::vector<Consulted> consulted, double now);

    std::size_t size() const;

private:
    struct Answer {
        ProcessIdentityResolution resolution;
        std::vector<Consulted> consulted;
    };

    mutable std::mutex lock;
    ExpiringIdentityCache<Program, Answer, ProgramHash> answers{capacity}; // behind lock
};

} // namespace halvern
