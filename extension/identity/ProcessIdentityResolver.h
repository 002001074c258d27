#pragma once

#include "extension/identity/ExpiringIdentityCache.h"
#include "extension/identity/IdentityLookupFailure.h"
#include "extension/identity/ProcessIdentityResolution.h"
#include "extension/identity/ProgramIdentityMemory.h"
#include "extension/identity/SystemServiceUnit.h"
#include "extension/identity/UniversalAppOwnershipResolver.h"
#include "shared/ownership/TrafficSourceIdentity.h"
#include "platform/codesign/StaticCode.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// Turns the audit token of a flow's source process into its identity: the proven signing
// identifier of its code (or its path), the application that owns it and how that was decided.
// Owners are found, in order: a platform binary without code object by its platform identifier;
// the outermost signed application bundle that contains the code and belongs to it; nothing for a
// known system service; else the ownership resolver. The code's path (its path identity, the bundles
// around it) is where the file the process runs lies in this process's own view of the files: code that no
// path here names is known by its proven signature alone, and a process that runs a dynamic loader (whose
// program cannot be told) not at all. Lookups of different processes may run at
// once on several threads (the provider's lookup lanes): the caches are behind locks, held only
// while they are read or written, never across a signature check.
class ProcessIdentityResolver {
public:
    // One validated application bundle.
    struct SignedApplication {
        // The bundle identifier from the signed Info.plist, and the bundle's path as given.
        ApplicationOwner owner;
        std::optional<std::string> team;
        bool isApple = false;
        // The main executable the signature names, canonical.
        std::optional<std::filesystem::path> mainExecutable;
    };

    using FailureCallback = std::function<void(const IdentityLookupFailure& failure)>;
    using ConfirmedOwnerLookup =
        std::function<std::optional<ApplicationOwner>(const ProcessOwnershipEvidence&)>;

    static constexpr std::int64_t ownerCacheCapacity = 128;
    static constexpr double ownerLifetime = 120; // seconds of system uptime

    // Resolves a raw audit token, or an identity key (see IdentityKey.h): a process no longer running the
    // file its key names has no identity. On a path that gives nothing, `failed` (when given) is called once
    // with why, and the program's path where the process could be held; `confirmedOwner` (when given) answers
    // the owner the user confirmed. A process of a program looked up before is answered from what was
    // remembered of it (see ProgramIdentityMemory.h).
    std::optional<ProcessIdentityResolution> resolve(std::span<const std::uint8_t> auditToken,
                                                     const FailureCallback& failed = {},
                                                     const ConfirmedOwnerLookup& confirmedOwner = {});

    // Processes whose code was read and checked, and those known from what was remembered of their programs.
    struct Counts {
        std::uint64_t lookedUp = 0;
        std::uint64_t remembered = 0;
    };
    Counts counts() const;

    // The identity of on-disk code whose running signature was found valid or not; without an
    // executable path (the caller fills it).
    std::optional<ProcessIdentityResolution> identity(const codesign::StaticCode& code, bool signatureIsValid,
                                                      const ConfirmedOwnerLookup& confirmedOwner = {});

    // The application bundle at a directory, if it is a validly signed application whose signature
    // is anchored in the trust store. Answers from the owner cache while the bundle's files are
    // unchanged.
    std::optional<SignedApplication> signedApplication(const std::filesystem::path& bundleURL);

    UniversalAppOwnershipResolver& universalOwnershipResolver() { return ownershipResolver; }

private:
    // The same, with the signing information already read.
    std::optional<ProcessIdentityResolution> identity(const codesign::StaticCode& code,
                                                      const codesign::SigningInformation& signing,
                                                      bool signatureIsValid,
                                                      const ConfirmedOwnerLookup& confirmedOwner);

    // Keyed by the bundle's path and the fingerprints of its directory, Info.plist and main
    // executable. Behind ownersLock.
    std::mutex ownersLock;
    ExpiringIdentityCache<std::string, SignedApplication> owners{ownerCacheCapacity};
    UniversalAppOwnershipResolver ownershipResolver;
    ProgramIdentityMemory programs;
    struct {
        std::atomic<std::uint64_t> lookedUp{0};
        std::atomic<std::uint64_t> remembered{0};
    } counted;
};

// The executable of a code object, canonical: the main executable its signature names, else the
// code's own path unless that is a bundle.
std::optional<std::string> executablePath(const codesign::StaticCode& code);
// The same, from signing information already read.
std::optional<std::string> executablePathOf(const codesign::StaticCode& code,
                                            const std::optional<codesign::SigningInformation>& signing);

// The application bundles that contain a location, innermost first (possibly the location itself).
std::vector<std::filesystem::path> enclosingApplicationBundles(const std::filesystem::path& location);

// Whether a location lies in the operating system's own places.
bool isSystemExecutablePath(const std::filesystem::path& location);

// A text that changes whenever the file at `location` is replaced or changed: its file number,
// size and modification time, or "missing".
std::string fileFingerprint(const std::filesystem::path& location);

} // namespace halvern
