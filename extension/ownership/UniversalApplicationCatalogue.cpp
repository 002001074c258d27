/*
 * Builds descriptors of installed application bundles. The application folders are enumerated for
 * ".app" bundles. makeDescriptor keeps a bundle only if its Info dictionary declares an
 * application, its signature checks out and is anchored in a trust store, and the sealed Info
 * dictionary states the same identifier and package type. scanInstalledApplications describes
 * bundles on a few threads while keeping their found order. It and loadPersistedCatalog, which
 * reads a published catalogue from the shared defaults suite, both pass their results through
 * deduplicatedDescriptors.
 */
#include "extension/ownership/UniversalApplicationCatalogue.h"

#include "extension/ownership/TextOrder.h"
#include "platform/bundles/Bundle.h"
#include "platform/bundles/FileManager.h"
#include "platform/codesign/StaticCode.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "shared/foundation/Text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <thread>

namespace halvern {
namespace {

// Both the plain and the signed Info dictionary must declare this package type.
constexpr std::string_view applicationPackageType = "APPL";
// The published catalogue is read while a flow waits for its identity: a database that another process
// holds is waited for only briefly, and the applications are scanned instead.
constexpr int catalogueBusyTimeoutMilliseconds = 100;
// The cap is checked before each folder and before each entry, so a bundle lists at most 256
// executables.
constexpr std::size_t mostExecutablesPerBundle = 256;
// Counts the calling thread, so at most three threads are started besides it.
constexpr std::size_t scanThreads = 4;
// Octal mask of the owner, group and other execute bits: a file with any one of them set counts as
// executable.
constexpr std::uint32_t anyExecuteBit = 0111;
// Searched in this order, so once the cap is reached in an earlier folder the later folders are
// not read.
constexpr std::array<const char*, 3> executableFolders{"Contents/MacOS", "Contents/Library/LaunchServices",
                                                       "Contents/Library/LoginItems"};

// The extension is lowercased before the test, so "Tool.APP" matches as well as "Tool.app".
bool hasApplicationExtension(const std::filesystem::path& location) {
    return text::lowercased(location.extension().string()) == ".app";
}

// Falls back from CFBundleDisplayName to CFBundleName to the bundle's file name without its
// extension; for example, ".../Editor.app" gives "Editor".
std::string displayName(const bundles::Dictionary& info, const std::filesystem::path& bundle) {
    if (const auto* name = info.text("CFBundleDisplayName")) {
        return *name;
    }
    if (const auto* name = info.text("CFBundleName")) {
        return *name;
    }
    return bundle.filename().stem().string();
}

} // namespace

// Returns nullopt at the first failed check, in this order: Info dictionary, required keys, static
// code, signature validity, anchor, then agreement of the sealed Info dictionary. The path is
// canonicalized first, so the owner path and the executable paths all derive from that canonical
// path.
std::optional<UniversalApplicationDescriptor> makeDescriptor(const std::filesystem::path& bundleURL) {
    const auto bundle = bundles::canonicalPath(bundleURL);
    const auto info = bundles::readInfoDictionary(bundle);
    if (!info) {
        return std::nullopt;
    }
    const auto* executableName = info->text("CFBundleExecutable");
    const auto* bundleIdentifier = info->text("CFBundleIdentifier");
    const auto* packageType = info->text("CFBundlePackageType");
    if (executableName == nullptr || bundleIdentifier == nullptr || bundleIdentifier->empty() ||
        packageType == nullptr || *packageType != applicationPackageType) {
        return std::nullopt;
    }

    const auto code = codesign::StaticCode::createWithPath(bundle);
    if (!code) {
        return std::nullopt;
    }
    // Reading the signing information checks the signature in full; only when that fails does
    // the check without resources need to run on its own.
    const auto signing = code->signingInformation();
    if (!signing ||
        (!signing->isValid() &&
         code->checkValidity(codesign::ValidityFlags::doNotValidateResources) != codesign::Status::success)) {
        return std::nullopt;
    }
    // Only a signature that a trust-store key verified proves the bundle identifier it seals: an
    // ad hoc signature proves nothing about who made the bundle.
    if (signing->isAdHoc || signing->anchor == codesign::Anchor::none) {
        return std::nullopt;
    }
    const auto signedInfo = signing->infoDictionary();
    // The identifier from the plain Info dictionary is used only when the sealed dictionary is
    // non-empty and states the same identifier and package type.
    if (!signedInfo || signedInfo->count == 0 ||
        signedInfo->text("CFBundleIdentifier") != *bundleIdentifier ||
        signedInfo->text("CFBundlePackageType") != applicationPackageType) {
        return std::nullopt;
    }

    UniversalApplicationDescriptor descriptor;
    descriptor.owner = {*bundleIdentifier, bundle.string()};
    descriptor.displayName = displayName(*info, bundle);
    // Always built under Contents/MacOS from CFBundleExecutable, whether or not that file exists
    // or was listed among the executables.
    descriptor.mainExecutablePath = bundle.string() + "/Contents/MacOS/" + *executableName;
    descriptor.executableRelativePaths = bundleExecutablePaths(bundle);
    descriptor.teamIdentifier = signing->teamIdentifier;
    // Without a designated requirement the data stays empty, and the encoder then omits the key.
    if (signing->designatedRequirement) {
        descriptor.designatedRequirementData = signing->designatedRequirement->data();
    }
    // "anchor apple" holds exactly for code whose signature a platform key verified, which the
    // signing information has already found out.
    descriptor.isAppleSigned = signing->anchor == codesign::Anchor::platform;
    descriptor.declaredServices = declaredPrivilegedServices(*info);
    return descriptor;
}

// Lists regular files that have any execute bit, found in the three executable folders, skipping
// hidden files and not descending into nested packages. The paths are relative to the bundle; for
// example, "/Applications/Editor.app/Contents/MacOS/Editor" becomes "Contents/MacOS/Editor".
std::vector<std::string> bundleExecutablePaths(const std::filesystem::path& bundleURL) {
    const std::string prefix = bundleURL.string() + "/";
    std::vector<std::string> paths;
    for (const char* folder : executableFolders) {
        if (paths.size() >= mostExecutablesPerBundle) {
            break;
        }
        for (const auto& entry : bundles::enumerate(
                 bundleURL / folder, {.skipsHiddenFiles = true, .skipsPackageDescendants = true})) {
            if (paths.size() >= mostExecutablesPerBundle) {
                break;
            }
            if (!entry.isRegularFile) {
                continue;
            }
            const auto attributes = bundles::attributesOfItem(entry.url);
            // A file whose attributes cannot be read is skipped like one with no execute bit.
            if (!attributes || (attributes->posixPermissions & anyExecuteBit) == 0) {
                continue;
            }
            // Relative to the bundle: the bundle's own path comes off the front, once.
            std::string path = entry.url.string();
            // A path that does not start with the bundle prefix is kept whole.
            if (path.starts_with(prefix)) {
                path.erase(0, prefix.size());
            }
            paths.push_back(std::move(path));
        }
    }
    // Sorting makes the list independent of the enumeration order and of the folder order.
    std::sort(paths.begin(), paths.end(), textPrecedes);
    return paths;
}

// Reads SMPrivilegedExecutables as a map from service identifier to requirement text. Entries with
// an empty identifier or an empty requirement are dropped silently. The result is stably sorted by
// identifier, and a missing dictionary gives an empty list.
std::vector<DeclaredApplicationService>
declaredPrivilegedServices(const bundles::Dictionary& infoDictionary) {
    const auto* declared = infoDictionary.dictionary("SMPrivilegedExecutables");
    if (declared == nullptr) {
        return {};
    }
    std::vector<DeclaredApplicationService> services;
    for (const auto& [identifier, value] : *declared) {
        const auto* requirement = value.text();
        // One value of another kind makes the whole declaration unreadable.
        if (requirement == nullptr) {
            return {};
        }
        if (!identifier.empty() && !requirement->empty()) {
            services.push_back({identifier, *requirement});
        }
    }
    std::stable_sort(services.begin(), services.end(),
                     [](const auto& a, const auto& b) { return textPrecedes(a.identifier, b.identifier); });
    return services;
}

// Keeps the first descriptor for each pair of canonical identifier and canonical path, so input
// order decides which duplicate survives. The kept descriptors are then ordered by identifier,
// with ties broken by path; the same identifier at two paths yields two descriptors.
std::vector<UniversalApplicationDescriptor>
deduplicatedDescriptors(std::vector<UniversalApplicationDescriptor> descriptors) {
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<UniversalApplicationDescriptor> kept;
    kept.reserve(descriptors.size());
    for (auto& descriptor : descriptors) {
        if (seen.emplace(text::canonicalForm(descriptor.owner.bundleIdentifier),
                         text::canonicalForm(descriptor.owner.path))
                .second) {
            kept.push_back(std::move(descriptor));
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        // Identifiers that are canonically equal fall through to the path comparison, so
        // textPrecedes decides between identifiers only when their canonical forms differ.
        if (!text::canonicallyEqual(a.owner.bundleIdentifier, b.owner.bundleIdentifier)) {
            return textPrecedes(a.owner.bundleIdentifier, b.owner.bundleIdentifier);
        }
        return textPrecedes(a.owner.path, b.owner.path);
    });
    return kept;
}

// Finds bundles by extension alone; skipsPackageDescendants keeps the enumeration out of each
// package, so applications nested inside another bundle are not listed.
std::vector<std::filesystem::path> applicationBundles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry :
         bundles::enumerate(folder, {.skipsHiddenFiles = true, .skipsPackageDescendants = true})) {
        if (hasApplicationExtension(entry.url)) {
            found.push_back(entry.url);
        }
    }
    return found;
}

std::vector<UniversalApplicationDescriptor> scanInstalledApplications() {
    std::vector<std::filesystem::path> locations;
    for (const auto& folder : paths::applicationFolders()) {
        const auto found = applicationBundles(folder);
        locations.insert(locations.end(), found.begin(), found.end());
    }
    // A scan runs while a flow waits for its identity, and each bundle costs file reads and a
    // signature check of its own: a few threads share the bundles, and the results keep their order.
    std::vector<std::optional<UniversalApplicationDescriptor>> made(locations.size());
    std::atomic<std::size_t> nextLocation{0};
    const auto describe = [&] {
        // Each pass claims the next index with an atomic increment, so every bundle is described
        // by exactly one thread, and each writes only its own slot of made.
        for (auto index = nextLocation++; index < locations.size(); index = nextLocation++) {
            made[index] = makeDescriptor(locations[index]);
        }
    };
    // Takes the smallest of 4, the hardware count (raised to 1, since hardware_concurrency may
    // report 0) and the bundle count; for example, 8 cores and 2 bundles give 2, meaning one extra
    // thread plus the caller, and no bundles give 0.
    const auto helpers = std::min<std::size_t>(
        {scanThreads, std::max(1u, std::thread::hardware_concurrency()), locations.size()});
    std::vector<std::jthread> threads;
    for (std::size_t helper = 1; helper < helpers; ++helper) {
        threads.emplace_back(describe);
    }
    // The caller works too, which is why the loop above starts only helpers - 1 threads.
    describe();
    // The threads must have finished before made is read below.
    threads.clear(); // joins
    std::vector<UniversalApplicationDescriptor> descriptors;
    for (auto& descriptor : made) {
        if (descriptor) {
            descriptors.push_back(std::move(*descriptor));
        }
    }
    return deduplicatedDescriptors(std::move(descriptors));
}

// Returns an empty list when the suite is unavailable, the key is absent or the data does not
// decode; otherwise the stored list is deduplicated and reordered like a fresh scan.
std::vector<UniversalApplicationDescriptor> loadPersistedCatalog() {
    const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier);
    if (!suite) {
        return {};
    }
    suite->setBusyTimeout(catalogueBusyTimeoutMilliseconds);
    const auto data = suite->data(universalApplicationCatalogKey);
    if (!data) {
        return {};
    }
    auto decoded = json::decode<std::vector<UniversalApplicationDescriptor>>(
        std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!decoded) {
        return {};
    }
    return deduplicatedDescriptors(std::move(*decoded));
}

} // namespace halvern
