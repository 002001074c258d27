#include "app/catalogue/IdentityVerification.h"

#include "app/platform/desktop-entries/DesktopApplications.h"
#include "platform/bundles/Bundle.h"
#include "platform/codesign/StaticCode.h"

#include <cerrno>
#include <sys/stat.h>

namespace halvern {

namespace {

// A desktop entry is the application of the identifier when it still starts that program (or its
// Flatpak or snap tree) and is root's, or the user's for a program of the user's own folders. Its
// version is the entry file's last change, so that an updated package's icon is taken again.
std::optional<VerifiedIdentity> verifyDesktopEntry(const IdentityRequest& request) {
    const auto application =
        app::DesktopApplications::resolveEntry(app::DesktopLocations::current(), request.url);
    if (!application || application->identifier != request.bundle ||
        (request.signingIdentifier && *request.signingIdentifier != application->identifier)) {
        return std::nullopt;
    }
    VerifiedIdentity identity;
    identity.name = application->entry.name;
    identity.signingIdentifier = application->identifier;
    struct stat status {};
    if (::stat(application->entryFile.c_str(), &status) == 0) {
        identity.version = std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
    }
    return identity;
}

} // namespace

std::optional<VerifiedIdentity> verifyIdentity(const IdentityRequest& request) {
    if (request.url.ends_with(".desktop")) {
        return verifyDesktopEntry(request);
    }
    const auto bundle = bundles::Bundle::open(request.url);
    if (!bundle || bundle->bundleIdentifier() != request.bundle) {
        return std::nullopt;
    }
    const auto code = codesign::StaticCode::createWithPath(request.url);
    if (!code) {
        return std::nullopt;
    }
    std::optional<codesign::Requirement> requirement;
    if (request.requirement) {
        requirement = codesign::Requirement::createWithData(*request.requirement);
        if (!requirement) {
            return std::nullopt;
        }
    }
    if (code->checkValidity(codesign::ValidityFlags::doNotValidateResources,
                            requirement ? &*requirement : nullptr) != codesign::Status::success) {
        return std::nullopt;
    }
    const auto signing = code->signingInformation();
    if (!signing || !signing->identifier) {
        return std::nullopt;
    }
    if (request.signingIdentifier && *signing->identifier != *request.signingIdentifier) {
        return std::nullopt;
    }
    const auto info = signing->infoDictionary();
    if (!info || info->text("CFBundleIdentifier") != request.bundle) {
        return std::nullopt;
    }

    VerifiedIdentity identity;
    identity.signingIdentifier = *signing->identifier;
    if (signing->designatedRequirement) {
        identity.requirement = signing->designatedRequirement->data();
    }
    if (auto name = info->text("CFBundleDisplayName")) {
        identity.name = std::move(*name);
    } else if (auto bundleName = info->text("CFBundleName")) {
        identity.name = std::move(*bundleName);
    } else {
        identity.name = std::filesystem::path(request.url).filename().stem().string();
    }
    identity.version = info->text("CFBundleVersion");
    return identity;
}

PathProbe probePath(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        return PathProbe::exists;
    }
    return errno == ENOENT || errno == ENOTDIR ? PathProbe::missing : PathProbe::cannotBeExamined;
}

} // namespace halvern
