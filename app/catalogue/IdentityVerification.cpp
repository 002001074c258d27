/*
 * Checks that a path still holds the application a history record names. A bundle is checked
 * through its code signature; a desktop entry is checked by resolving it back to the same
 * identifier. verifyIdentity returns nothing at the first step that fails. PathExaminer examines
 * the paths of a refresh cheaply. It resolves each folder once and keeps the result in its map,
 * and it reads a folder's listing when a second path in that folder is examined. Because these
 * results are kept for the examiner's whole life, one examiner belongs to one refresh.
 */
#include "app/catalogue/IdentityVerification.h"

#include "app/platform/desktop-entries/DesktopApplications.h"
#include "platform/bundles/Bundle.h"
#include "platform/bundles/FileManager.h"
#include "platform/codesign/StaticCode.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace halvern {

namespace {

// A desktop entry is the application of the identifier when it still starts that program (or its
// Flatpak or snap tree) and is root's, or the user's for a program of the user's own folders. Its
// version is the entry file's last change, so that an updated package's icon is taken again.
std::optional<VerifiedIdentity> verifyDesktopEntry(const IdentityRequest& request) {
    const auto application =
        app::DesktopApplications::resolveEntry(app::DesktopLocations::current(), request.url);
    // When a signing identifier is stored, it must equal the entry's identifier, the same rule
    // that signed bundles follow.
    if (!application || application->identifier != request.bundle ||
        (request.signingIdentifier && *request.signingIdentifier != application->identifier)) {
        return std::nullopt;
    }
    VerifiedIdentity identity;
    identity.name = application->entry.name;
    identity.signingIdentifier = application->identifier;
    struct stat status {};
    if (::stat(application->entryFile.c_str(), &status) == 0) {
        // Seconds and nanoseconds of the entry file's modification time, without zero-padding: 12
        // s and 5 ns give "12.5".
        identity.version = std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
    }
    return identity;
}

} // namespace

std::optional<VerifiedIdentity> verifyIdentity(const IdentityRequest& request) {
    // The suffix alone chooses the check; a path without it always goes through the signature
    // check.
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
    // A stored requirement must parse. Data that does not parse fails the check instead of letting
    // it run without a requirement.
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
    // Compared only when the record stores one, so a record without a signing identifier accepts
    // any identifier the signature carries.
    if (request.signingIdentifier && *signing->identifier != *request.signingIdentifier) {
        return std::nullopt;
    }
    const auto info = signing->infoDictionary();
    // The identifier is checked again in the signing information's info dictionary, besides the
    // one Bundle::open read.
    if (!info || info->text("CFBundleIdentifier") != request.bundle) {
        return std::nullopt;
    }

    VerifiedIdentity identity;
    identity.signingIdentifier = *signing->identifier;
    if (signing->designatedRequirement) {
        // Keeps the requirement this bundle's signature states, not the one the request passed in.
        identity.requirement = signing->designatedRequirement->data();
    }
    if (auto name = info->text("CFBundleDisplayName")) {
        identity.name = std::move(*name);
    } else if (auto bundleName = info->text("CFBundleName")) {
        identity.name = std::move(*bundleName);
    } else {
        // Last fallback: "/Apps/Foo.app" gives "Foo".
        identity.name = std::filesystem::path(request.url).filename().stem().string();
    }
    identity.version = info->text("CFBundleVersion");
    return identity;
}

namespace {

std::optional<std::string> realPath(const std::string& path) {
    // With a null buffer realpath allocates the result, so the copy is made before freeing it.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string text(resolved);
    std::free(resolved);
    return text;
}

} // namespace

ExaminedPath PathExaminer::examine(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
    Folder* folder = nullptr;
    std::optional<Entry> entry;
    // Only an absolute path with a real last component uses the folder cache: "/a" gives folder
    // "/" and name "a". A relative path, or one ending in a slash, goes straight to lstat.
    if (path.starts_with('/') && !name.empty() && name != "." && name != "..") {
        const auto folderPath = slash == 0 ? std::string("/") : path.substr(0, slash);
        folder = &folderOf(folderPath);
        entry = listedEntry(*folder, folderPath, name);
    }
    if (!entry) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            // lstat does not follow a final link. ENOENT and ENOTDIR mean missing; any other
            // failure, such as denied permission, means the path cannot be examined.
            return {errno == ENOENT || errno == ENOTDIR ? PathProbe::missing : PathProbe::cannotBeExamined, {}};
        }
        entry = S_ISLNK(status.st_mode) ? Entry::link : Entry::other;
    }
    if (*entry == Entry::absent) {
        return {PathProbe::missing, {}};
    }
    // For a non-link in a resolved folder, the resolved folder plus the name is already the full
    // resolution, so no realpath call is needed. The root is special-cased to give "/name", not
    // "//name".
    if (*entry == Entry::other && folder && folder->resolved) {
        return {PathProbe::exists, (*folder->resolved == "/" ? "" : *folder->resolved) + "/" + std::string(name)};
    }
    // Links, names of unknown kind and folders that did not resolve go through realpath.
    if (auto resolved = realPath(path)) {
        return {PathProbe::exists, std::move(*resolved)};
    }
    return {PathProbe::exists, bundles::canonicalPath(path).string()}; // a dangling link: its folders resolved
}

PathExaminer::Folder& PathExaminer::folderOf(const std::string& path) {
    // A folder is resolved only the first time it is seen. Later paths in it reuse the result,
    // even when that resolution failed.
    const auto [found, added] = folders.try_emplace(path);
    if (added) {
        found->second.resolved = realPath(path);
    }
    return found->second;
}

// What the folder's listing says of the name; nothing when there is no listing or it does not tell.
std::optional<PathExaminer::Entry> PathExaminer::listedEntry(Folder& folder, const std::string& folderPath,
                                                             std::string_view name) {
    // A huge folder is not held in memory; its paths are examined one by one.
    constexpr std::size_t mostListedEntries = 65536;
    // The listing is tried exactly once, at the second path in the folder, and only if the folder
    // resolved. A folder holding a single path costs no readdir, and a failed listing is never
    // retried.
    if (++folder.examined == 2 && folder.resolved) {
        const int descriptor = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        // Its entries can be examined only if the folder can be searched as well as read.
        DIR* const listing = descriptor >= 0 && ::faccessat(descriptor, ".", X_OK, AT_EACCESS) == 0
                                 ? ::fdopendir(descriptor)
                                 : nullptr;
        if (listing != nullptr) {
            std::unordered_map<std::string, std::optional<bool>> entries;
            // errno is cleared so that, once readdir returns null, a nonzero value tells a read
            // error apart from the end of the listing.
            errno = 0;
            while (const dirent* item = ::readdir(listing)) {
                // At 65536 names the listing is abandoned through EFBIG, so the folder stays
                // unlisted and each of its paths uses lstat.
                if (entries.size() == mostListedEntries) {
                    errno = EFBIG;
                    break;
                }
                // A DT_UNKNOWN kind is stored as no answer, so that name falls back to lstat.
                entries.emplace(item->d_name, item->d_type == DT_UNKNOWN ? std::nullopt
                                                                          : std::optional(item->d_type == DT_LNK));
            }
            // Any error discards the partial listing, because a name missing from an incomplete
            // list would wrongly read as absent.
            if (errno == 0) {
                folder.entries = std::move(entries);
            }
            ::closedir(listing);
        } else if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
    if (!folder.entries) {
        return std::nullopt;
    }
    const auto found = folder.entries->find(std::string(name));
    if (found == folder.entries->end()) {
        // A name missing from a complete listing is reported missing without a system call.
        return Entry::absent;
    }
    if (!found->second) {
        return std::nullopt;
    }
    return *found->second ? Entry::link : Entry::other;
}

} // namespace halvern
