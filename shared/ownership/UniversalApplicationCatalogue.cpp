#include "shared/ownership/UniversalApplicationCatalogue.h"

#include "shared/ownership/TextOrder.h"
#include "platform/bundles/Bundle.h"
#include "platform/bundles/FileManager.h"
#include "platform/codesign/StaticCode.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "foundation/Text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <system_error>
#include <thread>

namespace halvern {
namespace {

constexpr std::string_view applicationPackageType = "APPL";
// The published catalogue is read while a flow waits for its identity: a database that another process
// holds is waited for only briefly, and the applications are scanned instead.
constexpr int catalogueBusyTimeoutMilliseconds = 100;
constexpr std::size_t mostExecutablesPerBundle = 256;
constexpr std::size_t scanThreads = 4;
constexpr std::uint32_t anyExecuteBit = 0111;
constexpr std::array<const char*, 3> executableFolders{"Contents/MacOS", "Contents/Library/LaunchServices",
                                                       "Contents/Library/LoginItems"};

bool hasApplicationExtension(const std::filesystem::path& location) {
    return text::lowercased(location.extension().string()) == ".app";
}

// The Info.plist sealed into a signature, read as the bundle's own.
std::optional<bundles::Dictionary> signedInfoDictionary(const codesign::SigningInformation& signing) {
    if (!signing.infoPlist) {
        return std::nullopt;
    }
    auto parsed = bundles::parsePropertyList(*signing.infoPlist);
    const auto* dictionary = parsed ? parsed->dictionary() : nullptr;
    return dictionary ? std::optional(*dictionary) : std::nullopt;
}

// What a published descriptor says about an application is believed only as far as the bundle's own
// signature says the same: any program of the user's could otherwise publish itself as a service or an
// executable of an allowed application. The bundle at the owner's path must be an application signed by a
// trust-store key under the owner's bundle identifier. Its team, Apple anchor, main executable and designated
// requirement are then the signature's; of the declared services only those that the sealed Info.plist
// declares count, and of the executables only those it names: the main executable and the declared services'
// helpers in Contents/Library/LaunchServices. Only the signature block is checked, not the executable's
// bytes: the block seals all that is compared, and the published catalogue is read while a flow waits.
std::optional<UniversalApplicationDescriptor>
confirmedBySignature(UniversalApplicationDescriptor descriptor) {
    const auto bundle = bundles::canonicalPath(descriptor.owner.path);
    const auto code = codesign::StaticCode::createWithPath(bundle);
    if (bundle.empty() || !code || !code->isBundle() || code->path() != bundle) {
        return std::nullopt;
    }
    const auto signing = code->signingInformation(codesign::ValidityFlags::basicValidateOnly);
    if (!signing || !signing->isValid() || signing->isAdHoc || signing->anchor == codesign::Anchor::none) {
        return std::nullopt;
    }
    const auto info = signedInfoDictionary(*signing);
    const auto* executableName = info ? info->text("CFBundleExecutable") : nullptr;
    const auto* bundleIdentifier = info ? info->text("CFBundleIdentifier") : nullptr;
    const auto* packageType = info ? info->text("CFBundlePackageType") : nullptr;
    if (executableName == nullptr || bundleIdentifier == nullptr ||
        *bundleIdentifier != descriptor.owner.bundleIdentifier || packageType == nullptr ||
        *packageType != applicationPackageType) {
        return std::nullopt;
    }

    const auto sealedServices = declaredPrivilegedServices(*info);
    std::erase_if(descriptor.declaredServices, [&](const DeclaredApplicationService& claimed) {
        return std::find(sealedServices.begin(), sealedServices.end(), claimed) == sealedServices.end();
    });
    const std::string mainExecutable = std::string("Contents/MacOS/") + *executableName;
    std::erase_if(descriptor.executableRelativePaths, [&](const std::string& claimed) {
        return claimed != mainExecutable &&
               std::none_of(descriptor.declaredServices.begin(), descriptor.declaredServices.end(),
                            [&](const DeclaredApplicationService& service) {
                                return claimed == "Contents/Library/LaunchServices/" + service.identifier;
                            });
    });
    descriptor.mainExecutablePath = descriptor.owner.path + "/" + mainExecutable;
    descriptor.teamIdentifier = signing->teamIdentifier;
    descriptor.isAppleSigned = signing->anchor == codesign::Anchor::platform;
    descriptor.designatedRequirementData =
        signing->designatedRequirement ? std::optional(signing->designatedRequirement->data()) : std::nullopt;
    return descriptor;
}

// The descriptors that `describe` gives for the items, in the items' order. The catalogue is made while a
// flow waits for its identity, and each item costs file reads and a signature check of its own: a few
// threads share the items. A thread that cannot be started leaves its share to the others.
template <typename Item, typename Describe>
std::vector<UniversalApplicationDescriptor> describedConcurrently(std::vector<Item>& items,
                                                                  const Describe& describe) {
    std::vector<std::optional<UniversalApplicationDescriptor>> made(items.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (auto index = next++; index < items.size(); index = next++) {
            made[index] = describe(items[index]);
        }
    };
    const auto helpers =
        std::min<std::size_t>({scanThreads, std::max(1u, std::thread::hardware_concurrency()), items.size()});
    std::vector<std::jthread> threads;
    for (std::size_t helper = 1; helper < helpers; ++helper) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    threads.clear(); // joins
    std::vector<UniversalApplicationDescriptor> descriptors;
    for (auto& descriptor : made) {
        if (descriptor) {
            descriptors.push_back(std::move(*descriptor));
        }
    }
    return descriptors;
}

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
    if (!signedInfo || signedInfo->count == 0 ||
        signedInfo->text("CFBundleIdentifier") != *bundleIdentifier ||
        signedInfo->text("CFBundlePackageType") != applicationPackageType) {
        return std::nullopt;
    }

    UniversalApplicationDescriptor descriptor;
    descriptor.owner = {*bundleIdentifier, bundle.string()};
    descriptor.displayName = displayName(*info, bundle);
    descriptor.mainExecutablePath = bundle.string() + "/Contents/MacOS/" + *executableName;
    descriptor.executableRelativePaths = bundleExecutablePaths(bundle);
    descriptor.teamIdentifier = signing->teamIdentifier;
    if (signing->designatedRequirement) {
        descriptor.designatedRequirementData = signing->designatedRequirement->data();
    }
    // "anchor apple" holds exactly for code whose signature a platform key verified, which the
    // signing information has already found out.
    descriptor.isAppleSigned = signing->anchor == codesign::Anchor::platform;
    // The services the signature seals: the Info.plist on disk may have been changed since, which validity
    // without resources lets pass.
    const auto sealedInfo = signedInfoDictionary(*signing);
    descriptor.declaredServices =
        sealedInfo ? declaredPrivilegedServices(*sealedInfo) : std::vector<DeclaredApplicationService>{};
    return descriptor;
}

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
            if (!attributes || (attributes->posixPermissions & anyExecuteBit) == 0) {
                continue;
            }
            // Relative to the bundle: the bundle's own path comes off the front, once.
            std::string path = entry.url.string();
            if (path.starts_with(prefix)) {
                path.erase(0, prefix.size());
            }
            paths.push_back(std::move(path));
        }
    }
    std::sort(paths.begin(), paths.end(), textPrecedes);
    return paths;
}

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
        if (!text::canonicallyEqual(a.owner.bundleIdentifier, b.owner.bundleIdentifier)) {
            return textPrecedes(a.owner.bundleIdentifier, b.owner.bundleIdentifier);
        }
        return textPrecedes(a.owner.path, b.owner.path);
    });
    return kept;
}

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
    return deduplicatedDescriptors(describedConcurrently(
        locations, [](const std::filesystem::path& location) { return makeDescriptor(location); }));
}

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
    auto unique = deduplicatedDescriptors(std::move(*decoded));
    return describedConcurrently(unique, [](UniversalApplicationDescriptor& descriptor) {
        return confirmedBySignature(std::move(descriptor));
    });
}

} // namespace halvern
