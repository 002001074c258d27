#include "extension/identity/ProcessIdentityResolver.h"

#include "extension/identity/IdentityKey.h"
#include "extension/identity/PlatformSigningIdentifier.h"
#include "shared/ownership/AppleAnchor.h"
#include "shared/ownership/RuleIdentifiers.h"
#include "shared/ownership/SystemServiceCatalogue.h"
#include "platform/bundles/Bundle.h"
#include "platform/bundles/FileManager.h"
#include "platform/codesign/Code.h"
#include "platform/paths/Paths.h"
#include "platform/dispatch/Clock.h"
#include "foundation/Clock.h"
#include "foundation/Text.h"

#include <array>
#include <fmt/format.h>

namespace halvern {
namespace {

using codesign::Status;
using codesign::ValidityFlags;

constexpr std::string_view applicationPackageType = "APPL";

bool hasApplicationExtension(const std::filesystem::path& location) {
    return text::lowercased(location.extension().string()) == ".app";
}

// An identifier written in a signature names the code only when the signature is valid and a
// trust-store key verified it; ad hoc, unsigned or untrusted code could call itself anything.
bool isProven(const codesign::SigningInformation& signing, bool signatureIsValid) {
    return signatureIsValid && !signing.isAdHoc && signing.anchor != codesign::Anchor::none;
}

std::optional<std::filesystem::path> canonicalMainExecutable(const codesign::SigningInformation& signing) {
    if (!signing.mainExecutable) {
        return std::nullopt;
    }
    return bundles::canonicalPath(*signing.mainExecutable);
}

// Code that no path here names (its process shows it at a path of its own making) is known by its signature
// alone: the identifier a trust-store key proved, and nothing a path gives (a path identity, an owner by
// containment, an executable path). A valid platform binary, as one whose code object cannot be had.
std::optional<ProcessIdentityResolution> bySignatureAlone(const codesign::SigningInformation& signing,
                                                          bool signatureIsValid) {
    if (!isProven(signing, signatureIsValid) || !signing.identifier || signing.identifier->empty() ||
        rules::isReserved(*signing.identifier)) {
        return std::nullopt;
    }
    ProcessIdentityResolution resolution;
    resolution.identity.signingIdentifier = *signing.identifier;
    if (signing.anchor == codesign::Anchor::platform) {
        resolution.identity.ownershipProvenance = OwnershipDecisionProvenance::existingVerified;
        resolution.identity.isVerifiedAppleService = true;
    }
    return resolution;
}

} // namespace

std::optional<ProcessIdentityResolution>
ProcessIdentityResolver::resolve(std::span<const std::uint8_t> auditToken, const FailureCallback& failed,
                                 const ConfirmedOwnerLookup& confirmedOwner) {
    using Stage = IdentityLookupFailure::Stage;
    const auto fail = [&](IdentityLookupFailure failure) -> std::optional<ProcessIdentityResolution> {
        if (failed) {
            failed(failure);
        }
        return std::nullopt;
    };
    const auto key = identityKeyParts(auditToken);
    const auto token = key ? codesign::AuditToken::fromBytes(key->token) : std::nullopt;
    if (!token) {
        return fail({Stage::auditToken, std::nullopt, std::nullopt});
    }

    // Held: the executable is read as the process ran it when the lookup began, however soon it ends. A process
    // that runs a dynamic loader has no guest: the program the loader runs cannot be told, nor is it a platform
    // binary. Nor is one that runs another file than the one it was seen to run when it acted.
    const auto guest = codesign::Code::heldGuestWithAuditToken(*token, key->runs);
    if (!guest) {
        if (key->runs && guest.status == codesign::Status::noSuchGuest) {
            return fail({Stage::guest, guest.status, std::nullopt});
        }
        if (auto platformIdentifier = copyApplePlatformSigningIdentifier(key->token);
            platformIdentifier && !rules::isReserved(*platformIdentifier)) {
            TrafficSourceIdentity identity;
            identity.signingIdentifier = std::move(*platformIdentifier);
            identity.ownershipProvenance = OwnershipDecisionProvenance::existingVerified;
            identity.isVerifiedAppleService = true;
            return ProcessIdentityResolution{std::move(identity), std::nullopt};
        }
        return fail({Stage::guest, guest.status, std::nullopt});
    }
    // For a failure's message: where the process's own view of the files shows its program.
    const auto shownPath = [&] { return guest->pathAsTheProcessSeesIt().value; };

    // A program looked up before, unchanged and at the same place, is known without its code being read again.
    const double wallNow = dispatch::wallNow();
    const auto program = ProgramIdentityMemory::programOf(*guest, *token, wallNow);
    if (program) {
        if (auto known = programs.find(*program, confirmedOwner, dispatch::uptimeNow(), clock::toReferenceDate(wallNow))) {
            ++counted.remembered;
            return known;
        }
    }
    ++counted.lookedUp;
    std::vector<ProgramIdentityMemory::Consulted> consulted;
    const ConfirmedOwnerLookup asking = [&](const ProcessOwnershipEvidence& evidence) {
        auto owner = confirmedOwner ? confirmedOwner(evidence) : std::nullopt;
        consulted.push_back({evidence, owner});
        return owner;
    };

    // The signature is read from the file the process runs, opened through the process, never again by
    // its path: a path may hold another file by now. Reading the signing information checks it in full;
    // when that fails, the lighter check without resources may still pass.
    const std::optional<codesign::SigningInformation> signing = guest->signingInformation().value;
    const bool valid = (signing && signing->isValid()) ||
                       guest->checkValidity(ValidityFlags::doNotValidateResources) == Status::success;

    const auto code = guest->staticCode();
    if (!code) {
        if (code.status == Status::codeNotLocated && signing) {
            if (auto resolution = bySignatureAlone(*signing, valid)) {
                return resolution;
            }
        }
        return fail({Stage::staticCode, code.status, shownPath()});
    }
    auto resolution = signing ? identity(*code, *signing, valid, asking) : std::nullopt;
    if (!resolution) {
        return fail({Stage::signingInformation, std::nullopt, shownPath()});
    }
    resolution->identity.executablePath = executablePathOf(*code, signing);
    // Remembered only when the file and its place were the same all through the lookup.
    if (program && ProgramIdentityMemory::programOf(*guest, *token, wallNow) == program) {
        programs.remember(*program, *resolution, std::move(consulted), dispatch::uptimeNow());
    }
    return resolution;
}

ProcessIdentityResolver::Counts ProcessIdentityResolver::counts() const {
    return {counted.lookedUp.load(), counted.remembered.load()};
}

std::optional<ProcessIdentityResolution>
ProcessIdentityResolver::identity(const codesign::StaticCode& code, bool signatureIsValid,
                                  const ConfirmedOwnerLookup& confirmedOwner) {
    const auto signing = code.signingInformation();
    if (!signing) {
        return std::nullopt;
    }
    return identity(code, *signing, signatureIsValid, confirmedOwner);
}

std::optional<ProcessIdentityResolution>
ProcessIdentityResolver::identity(const codesign::StaticCode& code,
                                  const codesign::SigningInformation& signing, bool signatureIsValid,
                                  const ConfirmedOwnerLookup& confirmedOwner) {
    const auto codeURL = bundles::canonicalPath(code.path());
    if (codeURL.empty()) {
        return std::nullopt;
    }

    const bool proven = isProven(signing, signatureIsValid);
    ProcessIdentityResolution resolution;
    TrafficSourceIdentity& identity = resolution.identity;
    // A program is never known by one of the rule set's reserved identifiers, whatever its signature says.
    const bool usableIdentifier =
        signing.identifier && !signing.identifier->empty() && !rules::isReserved(*signing.identifier);
    identity.signingIdentifier = proven && usableIdentifier ? *signing.identifier : "path." + codeURL.string();

    if (!signatureIsValid) {
        return resolution;
    }

    // A team written in an unproven signature is a claim, not evidence.
    const auto team = proven ? signing.teamIdentifier : std::nullopt;
    const bool apple = isAppleSigned(code);
    const auto mainExecutable = canonicalMainExecutable(signing);

    // The outermost enclosing application that the code belongs to owns it.
    std::optional<ApplicationOwner> owner;
    for (const auto& bundle : enclosingApplicationBundles(codeURL)) {
        const auto application = signedApplication(bundle);
        if (!application || rules::isReserved(application->owner.bundleIdentifier)) {
            continue;
        }
        const bool sameTeam = team && !team->empty() && application->team == *team;
        const bool bothApple = apple && application->isApple;
        const bool itsMainExecutable = mainExecutable && application->mainExecutable == *mainExecutable;
        if (sameTeam || bothApple || itsMainExecutable) {
            owner = application->owner;
        }
    }
    if (owner) {
        identity.owner = std::move(owner);
        identity.ownershipProvenance = OwnershipDecisionProvenance::verifiedContainment;
        return resolution;
    }

    if (systemServiceOwner(identity.signingIdentifier)) {
        identity.isVerifiedAppleService = apple;
        return resolution;
    }

    ProcessOwnershipEvidence evidence;
    evidence.signingIdentifier = identity.signingIdentifier;
    evidence.executableURL = codeURL;
    evidence.teamIdentifier = team;
    evidence.isAppleSigned = apple;
    evidence.isSystemOrigin = isSystemExecutablePath(codeURL);
    const auto confirmed = confirmedOwner ? confirmedOwner(evidence) : std::nullopt;
    auto outcome =
        ownershipResolver.resolve(evidence, code, confirmed, clock::toReferenceDate(dispatch::wallNow()));
    if (outcome.owner && !rules::isReserved(outcome.owner->bundleIdentifier)) {
        identity.owner = std::move(outcome.owner);
    }
    identity.ownershipProvenance = outcome.provenance;
    resolution.ownershipCandidate = std::move(outcome.candidate);
    return resolution;
}

std::optional<ProcessIdentityResolver::SignedApplication>
ProcessIdentityResolver::signedApplication(const std::filesystem::path& bundleURL) {
    const auto info = bundles::readInfoDictionary(bundleURL);
    if (!info) {
        return std::nullopt;
    }
    const auto* executableName = info->text("CFBundleExecutable");
    if (executableName == nullptr) {
        return std::nullopt;
    }
    const auto mainExecutableURL = bundleURL / "Contents/MacOS" / *executableName;

    const auto key =
        fmt::format("{}|{}|{}|{}", bundleURL.string(), fileFingerprint(bundleURL),
                    fileFingerprint(bundleURL / bundles::infoPlistPath), fileFingerprint(mainExecutableURL));
    const double now = dispatch::uptimeNow();
    {
        const std::lock_guard guard(ownersLock);
        if (auto cached = owners.value(key, now)) {
            return cached;
        }
    }

    const auto code = codesign::StaticCode::createWithPath(bundleURL);
    if (!code) {
        return std::nullopt;
    }
    // The full check that reading the signing information makes spares the lighter one when it passes.
    const auto signing = code->signingInformation();
    if (!signing || (!signing->isValid() &&
                     code->checkValidity(ValidityFlags::doNotValidateResources) != Status::success)) {
        return std::nullopt;
    }
    // Only a bundle whose signature a trust-store key verified can vouch for its identifier.
    if (!isProven(*signing, true)) {
        return std::nullopt;
    }
    const auto signedInfo = signing->infoDictionary();
    if (!signedInfo) {
        return std::nullopt;
    }
    const auto bundleIdentifier = signedInfo->text("CFBundleIdentifier");
    if (!bundleIdentifier || bundleIdentifier->empty() ||
        signedInfo->text("CFBundlePackageType") != applicationPackageType) {
        return std::nullopt;
    }

    SignedApplication application{{*bundleIdentifier, bundleURL.string()},
                                  signing->teamIdentifier,
                                  isAppleSigned(*code),
                                  canonicalMainExecutable(*signing)};
    const std::lock_guard guard(ownersLock);
    owners.insert(application, key, ownerLifetime, now);
    return application;
}

std::optional<std::string> executablePath(const codesign::StaticCode& code) {
    return executablePathOf(code, code.signingInformation());
}

std::optional<std::string> executablePathOf(const codesign::StaticCode& code,
                                            const std::optional<codesign::SigningInformation>& signing) {
    if (signing) {
        if (const auto mainExecutable = canonicalMainExecutable(*signing)) {
            return mainExecutable->string();
        }
    }
    const auto& path = code.path();
    if (path.empty() || hasApplicationExtension(path)) {
        return std::nullopt;
    }
    return bundles::canonicalPath(path).string();
}

std::vector<std::filesystem::path> enclosingApplicationBundles(const std::filesystem::path& location) {
    const auto target = bundles::canonicalPath(location);
    std::vector<std::filesystem::path> bundles;
    if (target.empty() || target == target.root_path()) {
        return bundles;
    }
    const std::string targetText = target.string();
    auto current = target;
    while (true) {
        if (hasApplicationExtension(current) &&
            (current == target || targetText.starts_with(current.string() + "/Contents/"))) {
            bundles.push_back(current);
        }
        auto parent = current.parent_path();
        if (parent == current || parent.empty() || parent == parent.root_path()) {
            break;
        }
        current = std::move(parent);
    }
    return bundles;
}

bool isSystemExecutablePath(const std::filesystem::path& location) {
    const auto isSystem = [](std::string_view path) {
        return path == "/System" || path.starts_with("/System/") || path.starts_with("/usr/libexec/") ||
               path.starts_with("/usr/sbin/");
    };
    const std::string path = location.string();
    if (isSystem(path)) {
        return true;
    }
    // Under a re-rooted installation the system's places lie inside the root.
    const std::string root = paths::root().string();
    if (!root.empty() && path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
        return isSystem(std::string_view(path).substr(root.size()));
    }
    return false;
}

std::string fileFingerprint(const std::filesystem::path& location) {
    const auto attributes = bundles::attributesOfItem(location);
    if (!attributes) {
        return "missing";
    }
    return fmt::format("{}:{}:{}", attributes->systemFileNumber, attributes->size,
                       attributes->modificationDate);
}

} // namespace halvern
